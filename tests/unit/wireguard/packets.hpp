// Small IP packets built by hand for the tests: ICMP echo and plain UDP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corvel/platform/net/ip.hpp"

namespace corvel::wg::testing {

inline std::uint16_t internetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline net::IpAddr v4(const char* text) { return net::parseAddress(text).value(); }

// An IPv4 packet with the given protocol and payload.
inline std::vector<std::uint8_t> ipv4Packet(const net::IpAddr& src, const net::IpAddr& dst,
                                            std::uint8_t protocol,
                                            const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(20 + payload.size());
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = protocol;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = src.bytes[i];
        p[16 + i] = dst.bytes[i];
    }
    const std::uint16_t c = internetChecksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    return p;
}

// An ICMP echo request with an identifier, a sequence number and some payload bytes.
inline std::vector<std::uint8_t> icmpEcho(const net::IpAddr& src, const net::IpAddr& dst,
                                          std::uint16_t id, std::uint16_t seq,
                                          std::size_t payloadBytes = 32) {
    std::vector<std::uint8_t> icmp(8 + payloadBytes);
    icmp[0] = 8;  // echo request
    icmp[4] = static_cast<std::uint8_t>(id >> 8);
    icmp[5] = static_cast<std::uint8_t>(id);
    icmp[6] = static_cast<std::uint8_t>(seq >> 8);
    icmp[7] = static_cast<std::uint8_t>(seq);
    for (std::size_t i = 0; i < payloadBytes; ++i) icmp[8 + i] = static_cast<std::uint8_t>(i);
    const std::uint16_t c = internetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(c >> 8);
    icmp[3] = static_cast<std::uint8_t>(c);
    return ipv4Packet(src, dst, 1, icmp);
}

// True for an ICMP echo reply from `from` with the identifier and sequence number.
inline bool isEchoReply(const std::vector<std::uint8_t>& p, const net::IpAddr& from,
                        std::uint16_t id, std::uint16_t seq) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
    const std::size_t ihl = (p[0] & 15) * 4;
    if (p.size() < ihl + 8) return false;
    for (int i = 0; i < 4; ++i) {
        if (p[12 + i] != from.bytes[i]) return false;
    }
    const std::uint8_t* icmp = &p[ihl];
    return icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id && (icmp[6] << 8 | icmp[7]) == seq;
}

}  // namespace corvel::wg::testing
