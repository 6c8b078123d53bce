#include "corvel/tunnel/prefix_list.hpp"

#include <array>

namespace corvel::tunnel {
namespace {

// UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::array<std::string_view, 19> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Length of the white-space character at the front of text, 0 when there is none.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (asciiSpace(text.front())) return 1;
    for (auto s : wideSpaces)
        if (text.starts_with(s)) return s.size();
    return 0;
}

// Length of the white-space character at the end of text, 0 when there is none. Every form
// is a whole character that begins with a lead byte, so matching the bytes is decoding.
std::size_t trailingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (asciiSpace(text.back())) return 1;
    for (auto s : wideSpaces)
        if (text.ends_with(s)) return s.size();
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

Prefixes parsePrefixList(std::string_view allowed) {
    Prefixes out;
    if (allowed.empty()) return out;
    for (;;) {
        auto comma = allowed.find(',');
        auto piece = trimSpace(allowed.substr(0, comma));
        if (auto prefix = net::parsePrefix(piece)) out.push_back(prefix.value());
        if (comma == std::string_view::npos) break;
        allowed.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace corvel::tunnel
