#include "corvel/platform/net/http_head.hpp"

#include <string_view>

namespace corvel::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Visible ASCII: what a request target may hold.
bool isVisible(std::string_view s) {
    for (char c : s) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

bool isDigits(std::string_view s) {
    for (char c : s) {
        if (!isDigit(c)) return false;
    }
    return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// host [":" port] with an optional bracketed IPv6 host; the port, when present, is digits only
// and may be empty (the dialler rejects an empty one).
bool isAuthority(std::string_view s) {
    std::string_view rest;
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : s.substr(1, close - 1)) {
            const bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return false;
        }
        rest = s.substr(close + 1);
        if (rest.empty()) return true;
    } else {
        const auto colon = s.rfind(':');
        const std::string_view host = s.substr(0, colon);
        if (host.find_first_of(":/?#@[]") != std::string_view::npos) return false;
        if (colon == std::string_view::npos) return true;
        rest = s.substr(colon);
    }
    return rest.front() == ':' && isDigits(rest.substr(1));
}

bool isVersion(std::string_view v) {
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' &&
           isDigit(v[7]);
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Status parseRequestLine(std::string_view line, RequestHead& head) {
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return Error{"malformed HTTP request line"};
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Error{"malformed HTTP request line"};
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method)) return Error{"invalid HTTP method"};
    if (target.empty() || !isVisible(target)) return Error{"malformed HTTP request target"};
    if (!isVersion(version)) return Error{"malformed HTTP version"};
    head.method = method;
    head.target = target;
    return {};
}

// A field line: name ":" value, with no blank before the colon. Folded lines (beginning with a
// blank) are refused.
Status parseField(std::string_view line, std::string_view& name, std::string_view& value) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Error{"malformed HTTP header line"};
    name = line.substr(0, colon);
    if (!isToken(name)) return Error{"malformed HTTP header name"};
    value = trimBlanks(line.substr(colon + 1));
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return Error{"malformed HTTP header value"};
    }
    return {};
}

}  // namespace

Result<RequestHead> readRequestHead(BufferedReader& reader) {
    RequestHead head;
    auto requestLine = reader.readLine();
    if (!requestLine) return requestLine.error();
    if (auto s = parseRequestLine(*requestLine, head)) return *s;

    bool sawHost = false;
    std::string hostField;
    for (;;) {
        auto line = reader.readLine();
        if (!line) return line.error();
        if (line->empty()) break;
        std::string_view name, value;
        if (auto s = parseField(*line, name, value)) return *s;
        if (equalsIgnoreCase(name, "Host")) {
            if (sawHost) return Error{"too many Host headers"};
            sawHost = true;
            hostField = value;
        }
    }

    const bool authorityForm = head.method == "CONNECT" && head.target.front() != '/';
    if (authorityForm) {
        if (!isAuthority(head.target)) return Error{"malformed CONNECT target"};
        head.host = head.target;
    } else {
        head.host = hostField;
    }
    return head;
}

}  // namespace corvel::net
