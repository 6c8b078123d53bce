// Winsock: overlapped reads and writes, each waited on together with the connection's wake
// event; accept and connect through network events (WSAEventSelect).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_os.hpp"

namespace corvel::net {
namespace os {
namespace {

DWORD waitTimeout(std::optional<long long> ms) {
    if (!ms) return WSA_INFINITE;
    return static_cast<DWORD>(std::min<long long>(*ms, 0x7fffffff));
}

bool isRaised(WSAEVENT event) {
    return event != WSA_INVALID_EVENT && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

Socket newSocket(int family) {
    const Socket s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s;
}

// The system's message for the code in UTF-8, empty when it has none. The ANSI form would be
// in the user's code page, which a translated message leaves as no valid UTF-8, and error
// texts leave the library as UTF-8.
std::string systemText(DWORD code) {
    wchar_t wide[512] = {};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, wide, 512, nullptr);
    if (length == 0) return {};
    const int wideLength = static_cast<int>(length);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, text.data(), size, nullptr, nullptr);
    return text;
}

// Back to a plain socket after WSAEventSelect: no network events, blocking mode.
void detachEvents(Socket s) {
    ::WSAEventSelect(s, nullptr, 0);
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
}

}  // namespace

void startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int lastError() { return ::WSAGetLastError(); }

Error socketError(const std::string& what, int code) {
    std::string message = systemText(static_cast<DWORD>(code));
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "error " + std::to_string(code);
    return Error{what + ": " + message};
}

void closeSocket(Socket s) { ::closesocket(s); }

void shutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }

void dropUnsentOnClose(Socket s) {
    const linger abortive{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

void setConnectionOptions(Socket s) {
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = 15000;
    values.keepaliveinterval = 15000;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

WakeSignal::WakeSignal() : event_(::WSACreateEvent()) {}

WakeSignal::~WakeSignal() {
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
}

bool WakeSignal::valid() const { return event_ != WSA_INVALID_EVENT; }

void WakeSignal::raise() { ::WSASetEvent(event_); }

void WakeSignal::lower() { ::WSAResetEvent(event_); }

Result<Socket> listenOn(const SocketAddress& address) {
    const Socket s = newSocket(address.family());
    if (s == invalidSocket) return socketError("socket", lastError());
    // No SO_REUSEADDR: on Windows it would let a second socket take a port that is in use.
    // Exclusive use keeps any other program, even one that asks to share addresses, off the
    // port while this listener holds it; it only counts when set before the bind. Best effort,
    // as for the engine's UDP sockets.
    const BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        const int e = lastError();
        ::closesocket(s);
        return socketError("bind", e);
    }
    if (::listen(s, SOMAXCONN) != 0) {
        const int e = lastError();
        ::closesocket(s);
        return socketError("listen", e);
    }
    return s;
}

Result<std::optional<Socket>> acceptConnection(Socket listener, const WakeSignal& wake) {
    const WSAEVENT ready = ::WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) return socketError("accept", lastError());
    const auto done = [&] {
        ::WSAEventSelect(listener, nullptr, 0);
        ::WSACloseEvent(ready);
    };
    if (::WSAEventSelect(listener, ready, FD_ACCEPT) != 0) {
        const int e = lastError();
        done();
        return socketError("accept", e);
    }
    for (;;) {
        if (isRaised(wake.handle())) {
            done();
            return std::optional<Socket>{};
        }
        // Lowered before the attempt: a connection that arrives after a failed accept
        // raises it again.
        ::WSAResetEvent(ready);
        const Socket s = ::accept(listener, nullptr, nullptr);
        if (s != invalidSocket) {
            done();
            detachEvents(s);
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            setConnectionOptions(s);
            return std::optional<Socket>{s};
        }
        const int e = lastError();
        if (e == WSAEWOULDBLOCK) {
            WSAEVENT events[2] = {ready, wake.handle()};
            ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
        } else if (e != WSAECONNRESET && e != WSAEINTR && e != WSAEINPROGRESS) {
            done();
            return socketError("accept", e);
        }
    }
}

Result<Socket> connectTo(const SocketAddress& address, Deadline deadline, const WakeSignal& cancel) {
    const Socket s = newSocket(address.family());
    if (s == invalidSocket) return socketError("socket", lastError());
    const WSAEVENT connected = ::WSACreateEvent();
    const auto fail = [&](Error e) -> Result<Socket> {
        ::closesocket(s);
        if (connected != WSA_INVALID_EVENT) ::WSACloseEvent(connected);
        return e;
    };
    if (connected == WSA_INVALID_EVENT) return fail(socketError("connect", lastError()));
    setConnectionOptions(s);
    if (::WSAEventSelect(s, connected, FD_CONNECT) != 0) return fail(socketError("connect", lastError()));
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        const int e = lastError();
        if (e != WSAEWOULDBLOCK) return fail(socketError("connect", e));
        for (;;) {
            if (isRaised(cancel.handle())) return fail(Error{"connect: operation was canceled"});
            const auto ms = millisecondsUntil(deadline);
            if (*ms == 0) return fail(Error{"connect: " + timeoutError().message});
            WSAEVENT events[2] = {connected, cancel.handle()};
            const DWORD count = cancel.valid() ? 2 : 1;
            const DWORD r = ::WSAWaitForMultipleEvents(count, events, FALSE, waitTimeout(ms), FALSE);
            if (r != WSA_WAIT_EVENT_0) continue;
            WSANETWORKEVENTS happened{};
            if (::WSAEnumNetworkEvents(s, connected, &happened) != 0) {
                return fail(socketError("connect", lastError()));
            }
            if (!(happened.lNetworkEvents & FD_CONNECT)) continue;
            const int code = happened.iErrorCode[FD_CONNECT_BIT];
            if (code != 0) return fail(socketError("connect", code));
            break;
        }
    }
    detachEvents(s);
    ::WSACloseEvent(connected);
    return s;
}

Result<unsigned> localPort(Socket s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return socketError("getsockname", lastError());
    }
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

}  // namespace os

OsConnection::OsConnection(os::Socket socket) : socket_(socket) {
    for (auto& ov : overlapped_) ov.hEvent = ::WSACreateEvent();
}

OsConnection::~OsConnection() {
    if (socket_ != os::invalidSocket) os::closeSocket(socket_);
    for (auto& ov : overlapped_) {
        if (ov.hEvent != WSA_INVALID_EVENT) ::WSACloseEvent(ov.hEvent);
    }
}

bool OsConnection::ready() const {
    return wake_.valid() && overlapped_[Reading].hEvent != WSA_INVALID_EVENT &&
           overlapped_[Writing].hEvent != WSA_INVALID_EVENT;
}

namespace {

// A fresh OVERLAPPED for the next operation, keeping its event.
WSAOVERLAPPED& renew(WSAOVERLAPPED& ov) {
    const WSAEVENT event = ov.hEvent;
    ov = WSAOVERLAPPED{};
    ov.hEvent = event;
    ::WSAResetEvent(event);
    return ov;
}

}  // namespace

// Waits for the overlapped operation of direction d; at the deadline or on close it is
// cancelled, and bytes it moved before the cancel still count.
Result<std::size_t> OsConnection::awaitOverlapped(Direction d) {
    WSAOVERLAPPED& ov = overlapped_[d];
    for (;;) {
        auto ms = enterWait(d);
        if (!ms) {
            ::CancelIoEx(reinterpret_cast<HANDLE>(socket_), &ov);
            DWORD moved = 0, flags = 0;
            if (::WSAGetOverlappedResult(socket_, &ov, &moved, TRUE, &flags) && moved > 0) {
                return static_cast<std::size_t>(moved);
            }
            return ms.error();
        }
        WSAEVENT events[2] = {ov.hEvent, wake_.handle()};
        const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, os::waitTimeout(*ms), FALSE);
        leaveWait(d);
        if (r == WSA_WAIT_EVENT_0) {
            DWORD moved = 0, flags = 0;
            if (::WSAGetOverlappedResult(socket_, &ov, &moved, FALSE, &flags)) {
                return static_cast<std::size_t>(moved);
            }
            return failed(d, os::lastError());
        }
    }
}

Result<std::size_t> OsConnection::readSome(std::span<std::uint8_t> buffer) {
    if (auto s = usable(Reading)) return *s;
    WSAOVERLAPPED& ov = renew(overlapped_[Reading]);
    WSABUF chunk{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 1u << 30)),
                 reinterpret_cast<char*>(buffer.data())};
    DWORD got = 0, flags = 0;
    if (::WSARecv(socket_, &chunk, 1, &got, &flags, &ov, nullptr) == 0) {
        return got > 0 ? Result<std::size_t>(got) : endOfStream();
    }
    const int e = os::lastError();
    if (e == WSAEDISCON || e == WSAESHUTDOWN) return endOfStream();
    if (e != WSA_IO_PENDING) return failed(Reading, e);
    auto n = awaitOverlapped(Reading);
    return n && *n == 0 ? endOfStream() : n;
}

Result<std::size_t> OsConnection::writeSome(std::span<const std::uint8_t> data) {
    if (auto s = usable(Writing)) return *s;
    WSAOVERLAPPED& ov = renew(overlapped_[Writing]);
    WSABUF chunk{static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30)),
                 const_cast<char*>(reinterpret_cast<const char*>(data.data()))};
    DWORD sent = 0;
    if (::WSASend(socket_, &chunk, 1, &sent, 0, &ov, nullptr) == 0) return static_cast<std::size_t>(sent);
    const int e = os::lastError();
    if (e != WSA_IO_PENDING) return failed(Writing, e);
    return awaitOverlapped(Writing);
}

}  // namespace corvel::net
