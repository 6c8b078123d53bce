// The operating system's socket primitives under the TCP layer: POSIX sockets on Linux,
// Winsock on Windows. Internal to corvel_net.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "corvel/platform/result.hpp"

namespace corvel::net::os {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket invalidSocket = INVALID_SOCKET;
using SockLen = int;
#else
using Socket = int;
inline constexpr Socket invalidSocket = -1;
using SockLen = socklen_t;
#endif

struct SocketAddress {
    sockaddr_storage storage{};
    SockLen length = 0;
    int family() const { return storage.ss_family; }
};

// Prepares the socket library once per process (Winsock needs it); safe from any thread.
void startup();

int lastError();
// "<what>: <the system's text for code>"
Error socketError(const std::string& what, int code);

void closeSocket(Socket s);
// Ends both directions while a read or write may still be inside the socket: the peer gets
// its end of stream now rather than when the last user lets the socket go.
void shutdownSocket(Socket s);
// Makes the socket's close abortive: unsent bytes are dropped and the peer gets a reset.
void dropUnsentOnClose(Socket s);

// Nagle's algorithm off; keep-alive on with 15 s idle time and 15 s between probes. Best
// effort: a connection whose options cannot be set is still usable.
void setConnectionOptions(Socket s);

// Blocking calls on a socket wait on this signal beside the socket, so that a close or a new
// deadline from another thread reaches them at once. Raised, it stays raised until lowered.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool valid() const;
    void raise();
    void lower();
#ifdef _WIN32
    WSAEVENT handle() const { return event_; }
#else
    int handle() const { return fd_; }
#endif

private:
#ifdef _WIN32
    WSAEVENT event_;
#else
    int fd_;
#endif
};

// Milliseconds until the deadline, rounded up; nullopt for no deadline.
inline std::optional<long long> millisecondsUntil(std::optional<Deadline> deadline) {
    if (!deadline) return std::nullopt;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// A listening TCP socket on the address, ready for acceptConnection.
Result<Socket> listenOn(const SocketAddress& address);

// Waits for the next connection on the listener and returns it, set up for an OsConnection.
// Connections reset before they could be accepted are passed over. Returns nullopt when the
// wake signal is raised.
Result<std::optional<Socket>> acceptConnection(Socket listener, const WakeSignal& wake);

// Connects a new socket to the address, giving up at the deadline or when cancel is raised.
// The socket comes back set up for an OsConnection.
Result<Socket> connectTo(const SocketAddress& address, Deadline deadline, const WakeSignal& cancel);

// The local port of a bound socket.
Result<unsigned> localPort(Socket s);

inline Error timeoutError() { return Error{"i/o timeout"}; }
inline Error closedError() { return Error{"use of closed network connection"}; }

}  // namespace corvel::net::os
