// Ordinary UDP sockets through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "corvel/platform/wireguard/bind.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace corvel::wg {
namespace {

constexpr int kPickAttempts = 16;
// A receive wakes at least this often to see an interrupt, should the wake-up datagram be lost.
constexpr DWORD kReceiveWakeMs = 250;

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

sockaddr_storage toSockaddr(const Endpoint& e, int& len) {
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

Endpoint fromSockaddr(const sockaddr_storage& ss) {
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

class WinsockBind final : public Bind {
public:
    WinsockBind() { startWinsock(); }
    ~WinsockBind() override { close(); }

    std::optional<BindError> open(std::uint16_t port, std::uint16_t& bound) override {
        std::unique_lock lock(mutex_);
        closeLocked();
        const int attempts = port == 0 ? kPickAttempts : 1;
        std::optional<BindError> err;
        for (int i = 0; i < attempts; ++i) {
            err = openPair(port, bound);
            if (!err || !err->addressInUse) break;
        }
        if (!err) {
            port_ = bound;
            interrupted_ = false;
        }
        return err;
    }

    void interrupt() override {
        std::shared_lock lock(mutex_);
        interrupted_ = true;
        // Wake blocked receives with an empty datagram to ourselves over loopback.
        const char none = 0;
        if (s4_ != INVALID_SOCKET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(s4_, &none, 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (s6_ != INVALID_SOCKET) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port_);
            a.sin6_addr = in6addr_loopback;
            sendto(s6_, &none, 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }

    void close() override {
        std::unique_lock lock(mutex_);
        closeLocked();
    }

    bool has(Family f) const override {
        return (f == Family::V4 ? s4_ : s6_) != INVALID_SOCKET;
    }

    std::optional<std::size_t> receive(Family f, std::span<std::uint8_t> buffer,
                                       Endpoint& from) override {
        const SOCKET s = f == Family::V4 ? s4_ : s6_;
        while (s != INVALID_SOCKET && !interrupted_) {
            sockaddr_storage ss{};
            int len = sizeof ss;
            int n = recvfrom(s, reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
            if (interrupted_) break;
            if (n == SOCKET_ERROR) {
                int e = WSAGetLastError();
                if (e == WSAETIMEDOUT || e == WSAECONNRESET || e == WSAEMSGSIZE ||
                    e == WSAEINTR || e == WSAEWOULDBLOCK) {
                    continue;
                }
                break;
            }
            from = fromSockaddr(ss);
            return static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
        std::shared_lock lock(mutex_);
        const SOCKET s = to.addr.v6 ? s6_ : s4_;
        if (s == INVALID_SOCKET || interrupted_) return false;
        int len = 0;
        sockaddr_storage ss = toSockaddr(to, len);
        return sendto(s, reinterpret_cast<const char*>(datagram.data()),
                      static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&ss),
                      len) != SOCKET_ERROR;
    }

    void setMark(std::uint32_t) override {}  // Windows has no firewall mark

private:
    static std::optional<BindError> failure(const char* what, int err) {
        return BindError{err == WSAEADDRINUSE,
                         std::string(what) + ": Winsock error " + std::to_string(err)};
    }

    static void prepare(SOCKET s) {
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

    std::optional<BindError> openPair(std::uint16_t port, std::uint16_t& bound) {
        SOCKET s4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s4 == INVALID_SOCKET) return failure("IPv4 socket", WSAGetLastError());
        prepare(s4);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == SOCKET_ERROR) {
            int e = WSAGetLastError();
            closesocket(s4);
            return failure("IPv4 bind", e);
        }
        int len = sizeof a4;
        getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &len);
        const std::uint16_t actual = ntohs(a4.sin_port);

        SOCKET s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (s6 != INVALID_SOCKET) {
            prepare(s6);
            DWORD one = 1;
            setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                       sizeof one);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(actual);
            a6.sin6_addr = in6addr_any;
            if (bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == SOCKET_ERROR) {
                int e = WSAGetLastError();
                closesocket(s6);
                if (e != WSAEADDRNOTAVAIL && e != WSAEAFNOSUPPORT) {
                    closesocket(s4);
                    return failure("IPv6 bind", e);
                }
                s6 = INVALID_SOCKET;
            }
        }
        s4_ = s4;
        s6_ = s6;
        bound = actual;
        return std::nullopt;
    }

    void closeLocked() {
        for (SOCKET* s : {&s4_, &s6_}) {
            if (*s != INVALID_SOCKET) closesocket(*s);
            *s = INVALID_SOCKET;
        }
    }

    mutable std::shared_mutex mutex_;
    SOCKET s4_ = INVALID_SOCKET;
    SOCKET s6_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<Bind> makeDefaultBind() { return std::make_unique<WinsockBind>(); }

}  // namespace corvel::wg
