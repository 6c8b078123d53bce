// Hex text to bytes and back, for writing published vectors as they are printed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::crypto::test {

using ByteVector = std::vector<std::uint8_t>;

// Spaces, colons and line breaks between digits are ignored.
inline ByteVector unhex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    ByteVector out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\n') continue;
        int d = digit(c);
        if (d < 0) throw std::invalid_argument("not a hex digit");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhexArray(std::string_view text) {
    ByteVector bytes = unhex(text);
    if (bytes.size() != N) throw std::invalid_argument("wrong length for a fixed-size value");
    std::array<std::uint8_t, N> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::span<const std::uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvel::crypto::test
