// Ordinary UDP sockets through the POSIX socket API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "corvel/platform/wireguard/bind.hpp"

namespace corvel::wg {
namespace {

constexpr int kPickAttempts = 16;

sockaddr_storage toSockaddr(const Endpoint& e, socklen_t& len) {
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

class PosixBind final : public Bind {
public:
    ~PosixBind() override { close(); }

    std::optional<BindError> open(std::uint16_t port, std::uint16_t& bound) override {
        std::unique_lock lock(mutex_);
        closeLocked();
        const int attempts = port == 0 ? kPickAttempts : 1;
        std::optional<BindError> err;
        for (int i = 0; i < attempts; ++i) {
            err = openPair(port, bound);
            if (!err || !err->addressInUse) break;
        }
        if (!err) interrupted_ = false;
        return err;
    }

    void interrupt() override {
        std::shared_lock lock(mutex_);
        interrupted_ = true;
        // Shutting a UDP socket down wakes a thread blocked in recvfrom on it.
        for (int fd : {fd4_, fd6_}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }

    void close() override {
        std::unique_lock lock(mutex_);
        closeLocked();
    }

    bool has(Family f) const override { return (f == Family::V4 ? fd4_ : fd6_) >= 0; }

    std::optional<std::size_t> receive(Family f, std::span<std::uint8_t> buffer,
                                       Endpoint& from) override {
        const int fd = f == Family::V4 ? fd4_ : fd6_;
        while (fd >= 0 && !interrupted_) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
            if (interrupted_) break;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
                break;
            }
            if (len == 0) continue;  // a wake-up without a sender
            from = fromSockaddr(ss);
            return static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
        std::shared_lock lock(mutex_);
        const int fd = to.addr.v6 ? fd6_ : fd4_;
        if (fd < 0 || interrupted_) return false;
        socklen_t len = 0;
        sockaddr_storage ss = toSockaddr(to, len);
        return ::sendto(fd, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr*>(&ss), len) >= 0;
    }

    void setMark(std::uint32_t mark) override {
        std::shared_lock lock(mutex_);
        mark_ = mark;
        applyMark(fd4_);
        applyMark(fd6_);
    }

private:
    void applyMark([[maybe_unused]] int fd) {
#ifdef SO_MARK
        if (fd >= 0) {
            int m = static_cast<int>(mark_);
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m);
        }
#endif
    }

    // The system's default of about 200 kB holds only a few milliseconds of a fast transfer:
    // a receive thread that is not scheduled for that long drops packets, and every drop costs
    // the sender a retransmission. The system caps the size at its own maximum; a refusal
    // leaves the default.
    static void growBuffers(int fd) {
        constexpr int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }

    static std::optional<BindError> failure(const char* what, int err) {
        return BindError{err == EADDRINUSE, std::string(what) + ": " + std::strerror(err)};
    }

    // Opens IPv4 on the port (or a picked one), then IPv6 on the same number.
    std::optional<BindError> openPair(std::uint16_t port, std::uint16_t& bound) {
        int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd4 < 0) return failure("IPv4 socket", errno);
        growBuffers(fd4);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) < 0) {
            int e = errno;
            ::close(fd4);
            return failure("IPv4 bind", e);
        }
        socklen_t len = sizeof a4;
        ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
        const std::uint16_t actual = ntohs(a4.sin_port);

        int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd6 >= 0) {
            growBuffers(fd6);
            int one = 1;
            ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(actual);
            a6.sin6_addr = in6addr_any;
            if (::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) < 0) {
                int e = errno;
                ::close(fd6);
                if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) {
                    ::close(fd4);
                    return failure("IPv6 bind", e);
                }
                fd6 = -1;  // no IPv6 on this system
            }
        } else if (errno != EAFNOSUPPORT) {
            int e = errno;
            ::close(fd4);
            return failure("IPv6 socket", e);
        }
        fd4_ = fd4;
        fd6_ = fd6;
        applyMark(fd4_);
        applyMark(fd6_);
        bound = actual;
        return std::nullopt;
    }

    void closeLocked() {
        for (int* fd : {&fd4_, &fd6_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    mutable std::shared_mutex mutex_;
    int fd4_ = -1;
    int fd6_ = -1;
    std::atomic<bool> interrupted_{false};
    std::uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> makeDefaultBind() { return std::make_unique<PosixBind>(); }

}  // namespace corvel::wg
