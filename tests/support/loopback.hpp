// Loopback TCP clients of the tunnel's listeners, natively and under Wine: free ports, connects,
// reads bounded in time and echo round trips through a forward.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // a program that also includes windows.h includes this first
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel::testing {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { closesocket(s); }
inline int pollIn(Socket s, int timeoutMs) {
    WSAPOLLFD p{s, POLLIN, 0};
    return WSAPoll(&p, 1, timeoutMs);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) { close(s); }
inline int pollIn(Socket s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, timeoutMs);
}
#endif

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback TCP port that was free a moment ago.
inline int freePort() {
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = loopbackAddress(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closeSocket(s);
    return ntohs(a.sin_port);
}

// A connection to the port on the loopback interface, or kNoSocket.
inline Socket connectLoopback(int port) {
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = loopbackAddress(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

// True when something accepts connections on the port.
inline bool answers(int port) {
    Socket s = connectLoopback(port);
    if (s == kNoSocket) return false;
    closeSocket(s);
    return true;
}

// Reads up to n bytes within the time-out; stops early at the end of the stream.
inline std::string readSome(Socket s, std::size_t n, int timeoutMs) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || pollIn(s, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
        int got = static_cast<int>(recv(s, buf, want, 0));
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// True when the connection ends (end of stream or reset) within the time-out, no byte first.
inline bool endsWithoutBytes(Socket s, int timeoutMs) {
    if (pollIn(s, timeoutMs) <= 0) return false;
    char b;
    return recv(s, &b, 1, 0) <= 0;
}

// One echo round trip through a forward to an echo server; the open connection, or kNoSocket.
inline Socket echo(int forwardPort, const std::string& text) {
    Socket s = connectLoopback(forwardPort);
    if (s == kNoSocket) return s;
    if (send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size()) ||
        readSome(s, text.size(), 20000) != text) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

inline bool echoOnce(int forwardPort, const std::string& text) {
    Socket s = echo(forwardPort, text);
    if (s == kNoSocket) return false;
    closeSocket(s);
    return true;
}

}  // namespace corvel::testing
