// Raw socket calls that tests need beside the Connection interface: half-close, option
// queries and a client that resets its connection.
#pragma once

#include <optional>

#include "corvel/platform/net/socket_os.hpp"

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace corvel::net::testing {

inline void shutdownSending(os::Socket s) {
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
}

inline std::optional<int> intOption(os::Socket s, int level, int name) {
    int value = 0;
    os::SockLen len = sizeof value;
    if (::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &len) != 0) return std::nullopt;
    return value;
}

// Connects to 127.0.0.1:port and resets the connection at once (linger with zero time).
inline bool connectAndReset(unsigned port) {
    const os::Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == os::invalidSocket) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<unsigned short>(port));
    sin.sin_addr.s_addr = htonl(0x7f000001);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    os::closeSocket(s);
    return ok;
}

#ifdef _WIN32
inline constexpr int resetCode = WSAECONNRESET;
#else
inline constexpr int resetCode = ECONNRESET;
#endif

// Waits, at most ms, until the socket shows one of the events; returns what it shows.
inline short awaitEvents(os::Socket s, short events, int ms) {
    pollfd fd{};
    fd.fd = s;
    fd.events = events;
#ifdef _WIN32
    return ::WSAPoll(&fd, 1, ms) > 0 ? fd.revents : 0;
#else
    return ::poll(&fd, 1, ms) > 0 ? fd.revents : 0;
#endif
}

// A listener on [::1]:port whose queue is full, so that further connection attempts get no
// answer at all (their SYNs are dropped): a silent host, without leaving the machine.
class SilentListener {
public:
    explicit SilentListener(unsigned port) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (listener_ == os::invalidSocket) return;
        const int on = 1;
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(static_cast<unsigned short>(port));
        sin6.sin6_addr.s6_addr[15] = 1;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0 ||
            ::listen(listener_, 0) != 0) {
            return;
        }
        // One connection fills a queue of length 0; it is never accepted.
        filler_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        ok_ = filler_ != os::invalidSocket &&
              ::connect(filler_, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    }
    ~SilentListener() {
        if (filler_ != os::invalidSocket) os::closeSocket(filler_);
        if (listener_ != os::invalidSocket) os::closeSocket(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool ok() const { return ok_; }

private:
    os::Socket listener_ = os::invalidSocket;
    os::Socket filler_ = os::invalidSocket;
    bool ok_ = false;
};

}  // namespace corvel::net::testing
