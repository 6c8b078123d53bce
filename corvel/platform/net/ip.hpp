// IP addresses and prefixes: strict text parsers and the standard text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/platform/result.hpp"

namespace corvel::net {

struct IpAddr {
    bool v6 = false;
    // IPv4 in bytes[0..3]; IPv6 in all 16.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr fromV4(std::array<std::uint8_t, 4> b);
    static IpAddr fromV6(const std::array<std::uint8_t, 16>& b);

    int bitLength() const { return v6 ? 128 : 32; }
    // True for an IPv6 address inside ::ffff:0:0/96.
    bool isV4Mapped() const;
    // The IPv4 address of an IPv4 address or of an IPv4-mapped IPv6 address.
    std::optional<std::array<std::uint8_t, 4>> asV4() const;

    // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case hex groups without leading
    // zeros, the first longest run of two or more zero groups written as "::").
    std::string toString() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct IpPrefix {
    IpAddr addr;  // kept as written: bits beyond the length are not cleared
    int bits = 0;

    // True when addr has the same family and its first `bits` bits equal the prefix's.
    bool contains(const IpAddr& a) const;
    std::string toString() const;  // address/bits

    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// One IP address: IPv4 in dotted decimal with exactly four fields of 0 to 255 without
// leading zeros, or IPv6 in a standard text form (hex groups, at most one "::", an optional
// dotted IPv4 tail). With allowZone a "%zone" suffix of an IPv6 address is accepted and
// dropped. No trimming.
Result<IpAddr> parseAddress(std::string_view text, bool allowZone = false);

// address/length, split at the last slash; no zone; the length is decimal digits without
// sign and without a leading zero (except "0"), at most 32 for IPv4 and 128 for IPv6.
Result<IpPrefix> parsePrefix(std::string_view text);

// "host:port" helpers shared by dialers: an endpoint is an IP literal and a port, IPv6 in
// square brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace corvel::net
