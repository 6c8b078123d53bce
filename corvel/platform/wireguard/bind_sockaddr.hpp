// Endpoints to and from the socket addresses of the system's calls; the same structures on
// POSIX and Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstring>

#include "corvel/platform/wireguard/bind.hpp"
#include "corvel/platform/wireguard/endpoint.hpp"

namespace corvel::wg::udp {

inline sockaddr_storage toSockaddr(const Endpoint& e, socklen_t& len) {
    sockaddr_storage ss{};
    if (e.addr.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        std::memcpy(&a->sin6_addr, e.addr.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.addr.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

inline Endpoint fromSockaddr(const sockaddr_storage& ss) {
    Endpoint e;
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &a->sin6_addr, 16);
        e.addr = net::IpAddr::fromV6(b);
        e.port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &a->sin_addr, 4);
        e.addr = net::IpAddr::fromV4(b);
        e.port = ntohs(a->sin_port);
    }
    e.valid = true;
    return e;
}

// The address that stands for every address of the family, to bind to.
inline Endpoint anyAddress(Family family, std::uint16_t port) {
    Endpoint e;
    e.addr = family == Family::V6 ? net::IpAddr::fromV6({}) : net::IpAddr::fromV4({});
    e.port = port;
    e.valid = true;
    return e;
}

inline Endpoint loopbackAddress(Family family, std::uint16_t port) {
    Endpoint e;
    e.addr = family == Family::V6
                 ? net::IpAddr::fromV6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                 : net::IpAddr::fromV4({127, 0, 0, 1});
    e.port = port;
    e.valid = true;
    return e;
}

}  // namespace corvel::wg::udp
