// POSIX sockets (Linux): non-blocking sockets waited on with poll(), beside an eventfd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_os.hpp"

namespace corvel::net {
namespace os {
namespace {

int pollTimeout(std::optional<long long> ms) {
    if (!ms) return -1;
    return *ms > INT_MAX ? INT_MAX : static_cast<int>(*ms);
}

// Waits until the socket is ready for events or the signal is raised, at most timeout; true
// when the signal is raised. The caller looks again at the socket and the clock.
bool waitReady(Socket s, short events, const WakeSignal& wake, std::optional<long long> ms) {
    pollfd fds[2] = {{s, events, 0}, {wake.handle(), POLLIN, 0}};
    return ::poll(fds, 2, pollTimeout(ms)) > 0 && fds[1].revents != 0;
}

// After a peer's reset the socket is closed; after its orderly end it waits for our close.
// Tells the two apart where a read found the end of the stream, since the reset's error goes
// to one call only and another one may have taken it.
bool wasReset(Socket s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

bool wakeRaised(const WakeSignal& wake) {
    pollfd fd{wake.handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

void startup() {}

int lastError() { return errno; }

Error socketError(const std::string& what, int code) {
    return Error{what + ": " + std::system_category().message(code)};
}

void closeSocket(Socket s) { ::close(s); }

void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }

void dropUnsentOnClose(Socket s) {
    const linger abortive{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void setConnectionOptions(Socket s) {
    const int on = 1, seconds = 15;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

bool WakeSignal::valid() const { return fd_ >= 0; }

void WakeSignal::raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeSignal::lower() {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

Result<Socket> listenOn(const SocketAddress& address) {
    const Socket s = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return socketError("socket", errno);
    // Lets a new listener take a port whose old connections linger in TIME_WAIT; a port that
    // another socket listens on still fails.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        const int e = errno;
        ::close(s);
        return socketError("bind", e);
    }
    if (::listen(s, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(s);
        return socketError("listen", e);
    }
    return s;
}

// The signal is looked at only when no connection is waiting: a close that races with a
// successful accept leaves that connection to the caller, who knows the listener is closed.
Result<std::optional<Socket>> acceptConnection(Socket listener, const WakeSignal& wake) {
    for (;;) {
        const Socket s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            setConnectionOptions(s);
            return std::optional<Socket>{s};
        }
        switch (errno) {
            case EAGAIN:
                if (waitReady(listener, POLLIN, wake, std::nullopt)) return std::optional<Socket>{};
                break;
            // A connection that died in the queue, or a passing network fault that Linux
            // reports through accept: none of them is the listener's failure.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                break;
            default:
                return socketError("accept", errno);
        }
    }
}

Result<Socket> connectTo(const SocketAddress& address, Deadline deadline, const WakeSignal& cancel) {
    const Socket s = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return socketError("socket", errno);
    setConnectionOptions(s);
    int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int e = errno;
        ::close(s);
        return socketError("connect", e);
    }
    while (rc != 0) {
        if (wakeRaised(cancel)) {
            ::close(s);
            return Error{"connect: operation was canceled"};
        }
        auto ms = millisecondsUntil(deadline);
        if (*ms == 0) {
            ::close(s);
            return Error{"connect: " + timeoutError().message};
        }
        pollfd fds[2] = {{s, POLLOUT, 0}, {cancel.handle(), POLLIN, 0}};
        if (::poll(fds, 2, pollTimeout(ms)) > 0 && fds[0].revents != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ::close(s);
                return socketError("connect", err);
            }
            rc = 0;
        }
    }
    return s;
}

Result<unsigned> localPort(Socket s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return socketError("getsockname", errno);
    }
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

}  // namespace os

OsConnection::OsConnection(os::Socket socket) : socket_(socket) {}

OsConnection::~OsConnection() {
    if (socket_ != os::invalidSocket) os::closeSocket(socket_);
}

bool OsConnection::ready() const { return wake_.valid(); }

Result<std::size_t> OsConnection::readSome(std::span<std::uint8_t> buffer) {
    for (;;) {
        if (auto s = usable(Reading)) return *s;
        const auto n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return os::wasReset(socket_) ? failed(Reading, ECONNRESET) : endOfStream();
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return failed(Reading, errno);
        auto ms = enterWait(Reading);
        if (!ms) return ms.error();
        os::waitReady(socket_, POLLIN, wake_, *ms);
        leaveWait(Reading);
    }
}

Result<std::size_t> OsConnection::writeSome(std::span<const std::uint8_t> data) {
    for (;;) {
        if (auto s = usable(Writing)) return *s;
        const auto n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return failed(Writing, errno);
        auto ms = enterWait(Writing);
        if (!ms) return ms.error();
        os::waitReady(socket_, POLLOUT, wake_, *ms);
        leaveWait(Writing);
    }
}

}  // namespace corvel::net
