// Keys in the configuration text: parsing and printing.
#include "corvel/platform/wireguard/hex_key.hpp"

namespace corvel::wg {
namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseHexKey(std::string_view s, crypto::Key& out) {
    if (s.size() != 64) {
        crypto::wipe(out);
        return false;
    }
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // The bytes decoded so far are most of a private or preshared key.
            crypto::wipe(out);
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string hexKey(const crypto::Key& k) {
    static const char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        s[2 * i] = digits[k[i] >> 4];
        s[2 * i + 1] = digits[k[i] & 15];
    }
    return s;
}

}  // namespace corvel::wg
