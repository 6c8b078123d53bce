#include "corvel/platform/net/ip.hpp"

#include <cstring>

namespace corvel::net {
namespace {

Error syntaxError(std::string_view text) {
    return Error{"invalid IP address \"" + std::string(text) + "\""};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) {
            value = value * 10 + (s[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        if (len == 0 || value > 255) return std::nullopt;
        if (len > 1 && s[start] == '0') return std::nullopt;
        out[field] = static_cast<std::uint8_t>(value);
    }
    if (pos != s.size()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
    std::array<std::uint8_t, 16> out{};
    int groups = 0;        // 16-bit groups written so far
    int ellipsis = -1;     // group index where "::" stands
    std::size_t pos = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        pos = 2;
        if (pos == s.size()) return out;
    }
    while (pos < s.size()) {
        std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && hexValue(s[pos]) >= 0 && pos - start < 4) {
            value = value * 16 + hexValue(s[pos]);
            ++pos;
        }
        if (pos == start) return std::nullopt;
        if (pos < s.size() && s[pos] == '.') {
            // A dotted IPv4 tail takes the last two groups.
            if (groups > 6) return std::nullopt;
            auto v4 = parseV4(s.substr(start));
            if (!v4) return std::nullopt;
            std::memcpy(&out[groups * 2], v4->data(), 4);
            groups += 2;
            pos = s.size();
            break;
        }
        if (pos < s.size() && hexValue(s[pos]) >= 0) return std::nullopt;  // more than 4 digits
        if (groups >= 8) return std::nullopt;
        out[groups * 2] = static_cast<std::uint8_t>(value >> 8);
        out[groups * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
        ++groups;
        if (pos == s.size()) break;
        if (s[pos] != ':') return std::nullopt;
        ++pos;
        if (pos < s.size() && s[pos] == ':') {
            if (ellipsis >= 0) return std::nullopt;
            ellipsis = groups;
            ++pos;
            if (pos == s.size()) break;
        } else if (pos == s.size()) {
            return std::nullopt;  // trailing single colon
        }
    }
    if (ellipsis < 0) {
        if (groups != 8) return std::nullopt;
        return out;
    }
    if (groups >= 8) return std::nullopt;  // "::" must stand for at least one group
    int tail = groups - ellipsis;
    std::array<std::uint8_t, 16> moved{};
    std::memcpy(moved.data(), out.data(), ellipsis * 2);
    std::memcpy(moved.data() + 16 - tail * 2, out.data() + ellipsis * 2, tail * 2);
    return moved;
}

}  // namespace

IpAddr IpAddr::fromV4(std::array<std::uint8_t, 4> b) {
    IpAddr a;
    std::memcpy(a.bytes.data(), b.data(), 4);
    return a;
}

IpAddr IpAddr::fromV6(const std::array<std::uint8_t, 16>& b) {
    IpAddr a;
    a.v6 = true;
    a.bytes = b;
    return a;
}

bool IpAddr::isV4Mapped() const {
    if (!v6) return false;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<std::array<std::uint8_t, 4>> IpAddr::asV4() const {
    std::array<std::uint8_t, 4> out{};
    if (!v6) {
        std::memcpy(out.data(), bytes.data(), 4);
        return out;
    }
    if (!isV4Mapped()) return std::nullopt;
    std::memcpy(out.data(), bytes.data() + 12, 4);
    return out;
}

std::string IpAddr::toString() const {
    if (!v6) {
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    }
    int group[8];
    for (int i = 0; i < 8; ++i) group[i] = bytes[i * 2] << 8 | bytes[i * 2 + 1];
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (group[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && group[j] == 0) ++j;
        if (j - i >= 2 && j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        char buf[5];
        int n = 0;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (group[i] >> shift) & 0xf;
            if (d != 0 || started || shift == 0) {
                buf[n++] = hex[d];
                started = true;
            }
        }
        out.append(buf, n);
    }
    return out;
}

bool IpPrefix::contains(const IpAddr& a) const {
    if (a.v6 != addr.v6) return false;
    int full = bits / 8;
    if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string IpPrefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

Result<IpAddr> parseAddress(std::string_view text, bool allowZone) {
    if (text.find(':') == std::string_view::npos) {
        auto v4 = parseV4(text);
        if (!v4) return syntaxError(text);
        return IpAddr::fromV4(*v4);
    }
    std::string_view body = text;
    auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        if (!allowZone || percent + 1 == text.size()) return syntaxError(text);
        body = text.substr(0, percent);
    }
    auto v6 = parseV6(body);
    if (!v6) return syntaxError(text);
    return IpAddr::fromV6(*v6);
}

Result<IpPrefix> parsePrefix(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return Error{"invalid IP prefix \"" + std::string(text) + "\": no '/'"};
    auto addr = parseAddress(text.substr(0, slash), false);
    if (!addr) return Error{"invalid IP prefix \"" + std::string(text) + "\": bad address"};
    std::string_view len = text.substr(slash + 1);
    bool digits = !len.empty() && len.size() <= 3;
    for (char c : len) digits = digits && isDigit(c);
    if (!digits || (len.size() > 1 && len[0] == '0'))
        return Error{"invalid IP prefix \"" + std::string(text) + "\": bad length"};
    int bits = 0;
    for (char c : len) bits = bits * 10 + (c - '0');
    if (bits > addr->bitLength())
        return Error{"invalid IP prefix \"" + std::string(text) + "\": length out of range"};
    return IpPrefix{addr.value(), bits};
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    return out + ":" + std::to_string(port);
}

}  // namespace corvel::net
