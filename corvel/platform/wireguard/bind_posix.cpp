// The binding's system calls through the POSIX socket API.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvel/platform/wireguard/bind_sockaddr.hpp"
#include "corvel/platform/wireguard/bind_system.hpp"

namespace corvel::wg::udp {
namespace {

int domainOf(Family family) { return family == Family::V6 ? AF_INET6 : AF_INET; }

// The system's default of about 200 kB holds only a few milliseconds of a fast transfer:
// a receive thread that is not scheduled for that long drops packets, and every drop costs
// the sender a retransmission. The system caps the size at its own maximum; a refusal
// leaves the default.
void growBuffers(int fd) {
    constexpr int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

void startSockets() {}

std::optional<int> openSocket(Family family, Socket& s) {
    const int fd = ::socket(domainOf(family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (family == Family::V6 && errno == EAFNOSUPPORT) return std::nullopt;
        return errno;
    }
    growBuffers(fd);
    if (family == Family::V6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    s = fd;
    return std::nullopt;
}

std::optional<int> bindAny(Socket s, Family family, std::uint16_t port) {
    socklen_t len = 0;
    const sockaddr_storage ss = toSockaddr(anyAddress(family, port), len);
    if (::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
        return errno;
    }
    return std::nullopt;
}

std::uint16_t localPort(Socket s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(ss).port;
}

void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

bool addressInUse(int error) { return error == EADDRINUSE; }
bool noIPv6(int error) { return error == EADDRNOTAVAIL || error == EAFNOSUPPORT; }
std::string describe(int error) { return std::strerror(error); }

// Shutting a UDP socket down wakes a thread blocked in recvfrom on it.
void wake(Socket s, Family, std::uint16_t) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void applyMark([[maybe_unused]] Socket s, [[maybe_unused]] std::uint32_t mark) {
#ifdef SO_MARK
    int m = static_cast<int>(mark);
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_MARK, &m, sizeof m);
#endif
}

Received receiveFrom(Socket s, std::span<std::uint8_t> buffer, std::size_t& n, Endpoint& from) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t got = ::recvfrom(static_cast<int>(s), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) return Received::Again;
        return Received::Failed;
    }
    if (len == 0) return Received::Again;  // a wake-up without a sender
    n = static_cast<std::size_t>(got);
    from = fromSockaddr(ss);
    return Received::Datagram;
}

bool sendTo(Socket s, const Endpoint& to, std::span<const std::uint8_t> datagram) {
    socklen_t len = 0;
    const sockaddr_storage ss = toSockaddr(to, len);
    return ::sendto(static_cast<int>(s), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&ss), len) >= 0;
}

}  // namespace corvel::wg::udp
