// The binding's system calls through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <mutex>
#include <string>

#include "corvel/platform/wireguard/bind_sockaddr.hpp"
#include "corvel/platform/wireguard/bind_system.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace corvel::wg::udp {
namespace {

// A receive wakes at least this often to see an interrupt, should the wake-up datagram be lost.
constexpr DWORD kReceiveWakeMs = 250;

SOCKET native(Socket s) { return static_cast<SOCKET>(s); }

void prepare(SOCKET s) {
    // An ICMP port-unreachable must not fail later receives.
    BOOL off = FALSE;
    DWORD ignored = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
    DWORD wake = kReceiveWakeMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wake), sizeof wake);
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    // As on POSIX: the default buffers hold only milliseconds of a fast transfer, and every
    // datagram dropped for a full buffer costs the sender a retransmission. A refusal
    // leaves the default.
    int size = 4 * 1024 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

}  // namespace

void startSockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::optional<int> openSocket(Family family, Socket& s) {
    const SOCKET sock =
        socket(family == Family::V6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        if (family == Family::V6) return std::nullopt;  // no IPv6 on this system
        return WSAGetLastError();
    }
    prepare(sock);
    if (family == Family::V6) {
        DWORD one = 1;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                   sizeof one);
    }
    s = static_cast<Socket>(sock);
    return std::nullopt;
}

std::optional<int> bindAny(Socket s, Family family, std::uint16_t port) {
    socklen_t len = 0;
    const sockaddr_storage ss = toSockaddr(anyAddress(family, port), len);
    if (bind(native(s), reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) {
        return WSAGetLastError();
    }
    return std::nullopt;
}

std::uint16_t localPort(Socket s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    getsockname(native(s), reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(ss).port;
}

void closeSocket(Socket s) { closesocket(native(s)); }

bool addressInUse(int error) { return error == WSAEADDRINUSE; }
bool noIPv6(int error) { return error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT; }
std::string describe(int error) { return "Winsock error " + std::to_string(error); }

// An empty datagram to ourselves over loopback wakes a blocked receive.
void wake(Socket s, Family family, std::uint16_t port) {
    const char none = 0;
    socklen_t len = 0;
    const sockaddr_storage ss = toSockaddr(loopbackAddress(family, port), len);
    sendto(native(s), &none, 0, 0, reinterpret_cast<const sockaddr*>(&ss), len);
}

void applyMark(Socket, std::uint32_t) {}  // Windows has no firewall mark

Received receiveFrom(Socket s, std::span<std::uint8_t> buffer, std::size_t& n, Endpoint& from) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int got = recvfrom(native(s), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
    if (got == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        if (e == WSAETIMEDOUT || e == WSAECONNRESET || e == WSAEMSGSIZE || e == WSAEINTR ||
            e == WSAEWOULDBLOCK) {
            return Received::Again;
        }
        return Received::Failed;
    }
    n = static_cast<std::size_t>(got);
    from = fromSockaddr(ss);
    return Received::Datagram;
}

bool sendTo(Socket s, const Endpoint& to, std::span<const std::uint8_t> datagram) {
    socklen_t len = 0;
    const sockaddr_storage ss = toSockaddr(to, len);
    return sendto(native(s), reinterpret_cast<const char*>(datagram.data()),
                  static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&ss),
                  len) != SOCKET_ERROR;
}

}  // namespace corvel::wg::udp
