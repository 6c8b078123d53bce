// Plain UDP datagrams sent from the test process itself: inside the peer's namespace they
// travel through the peer's kernel and wireguard-go towards our tunnel address.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "corvel/platform/wireguard/endpoint.hpp"

namespace corvel::wg::testing {

#ifdef _WIN32
inline void closeSocket(SOCKET s) { closesocket(s); }
using SocketHandle = SOCKET;
inline bool validSocket(SOCKET s) { return s != INVALID_SOCKET; }
inline void startSockets() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
}
#else
inline void closeSocket(int s) { ::close(s); }
using SocketHandle = int;
inline bool validSocket(int s) { return s >= 0; }
inline void startSockets() {}
#endif

// Sends one datagram from a fresh socket; the system picks the source address and port.
inline bool sendUdp(const Endpoint& to, const std::vector<std::uint8_t>& bytes) {
    startSockets();
    SocketHandle s = ::socket(to.addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!validSocket(s)) return false;
    sockaddr_storage ss{};
    int len = 0;
    if (to.addr.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(to.port);
        std::memcpy(&a->sin6_addr, to.addr.bytes.data(), 16);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(to.port);
        std::memcpy(&a->sin_addr, to.addr.bytes.data(), 4);
        len = sizeof *a;
    }
    const bool ok = ::sendto(s, reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&ss),
                             len) == static_cast<int>(bytes.size());
    closeSocket(s);
    return ok;
}

}  // namespace corvel::wg::testing
