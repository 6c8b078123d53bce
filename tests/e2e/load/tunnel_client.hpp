// Clients of the tunnel for load and fault tests run inside the fixture's namespace: a SOCKS5
// client over plain sockets, downloads of the HTTP server's /bytes/N pattern checked byte by
// byte, and counts of the process's threads and descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fixture_env.hpp"
#include "tests/support/loopback.hpp"

namespace corvel::testing {

// Every read and write of fd fails after this long without progress.
inline void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool sendAll(int fd, const void* data, std::size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool recvAll(int fd, void* data, std::size_t n) {
    auto p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A SOCKS5 CONNECT to an IPv4 address through the proxy on 127.0.0.1:proxyPort; the open
// connection after a success reply, else -1.
// With receiveBuffer, the client's socket buffers at most about that much.
inline int socksConnect(int proxyPort, const std::string& ipv4, int port,
                        std::chrono::milliseconds limit, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    setTimeouts(fd, limit);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint8_t request[10] = {5, 1, 0, 1};
    inet_pton(AF_INET, ipv4.c_str(), request + 4);
    request[8] = static_cast<std::uint8_t>(port >> 8);
    request[9] = static_cast<std::uint8_t>(port);
    const std::uint8_t greeting[3] = {5, 1, 0};
    std::uint8_t selection[2], reply[10];
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !sendAll(fd, greeting, sizeof greeting) || !recvAll(fd, selection, 2) ||
        selection[0] != 5 || selection[1] != 0 || !sendAll(fd, request, sizeof request) ||
        !recvAll(fd, reply, sizeof reply) || reply[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends GET /bytes/N and reads the response head; false unless it is a 200.
inline bool requestBytes(int fd, std::uint64_t n) {
    std::string request = "GET /bytes/" + std::to_string(n) +
                          " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size())) return false;
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &c, 1, 0) != 1) return false;
        head.push_back(c);
    }
    return head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
}

// Reads the body of /bytes/N and checks every byte against the pattern (byte i is i % 251).
// Returns the number of bytes that arrived intact before the first wrong byte or the end.
inline std::uint64_t readPattern(int fd, std::uint64_t n, std::uint64_t& offset) {
    char buffer[16384];
    while (offset < n) {
        ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i, ++offset)
            if (static_cast<std::uint8_t>(buffer[i]) != offset % 251) return offset;
    }
    return offset;
}

// One download of n bytes of the HTTP server's pattern through the SOCKS5 proxy, checked byte
// by byte; the bytes that arrived intact. The server closes right after the body, so anything
// that follows it counts as nothing intact.
inline std::uint64_t download(int socksPort, std::uint64_t n,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    int fd = socksConnect(socksPort, env("CORVEL_PEER_INNER"), 8080, limit);
    if (fd < 0) return 0;
    std::uint64_t offset = 0;
    if (requestBytes(fd, n)) readPattern(fd, n, offset);
    char extra;
    if (offset == n && recv(fd, &extra, 1, 0) != 0) offset = 0;
    close(fd);
    return offset;
}

// The namespace's count of UDP datagrams dropped for a full receive buffer (both ends of the
// tunnel share the namespace), or -1 when it cannot be read.
inline long udpReceiveBufferErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("Udp:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::stol(value);
    }
    return -1;
}

inline std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Waits (bounded) until the count of dir's entries is at most limit; the last count seen.
inline std::size_t settleAtOrBelow(const char* dir, std::size_t limit,
                                   std::chrono::seconds within = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + within;
    std::size_t n = entries(dir);
    while (n > limit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        n = entries(dir);
    }
    return n;
}

}  // namespace corvel::testing
