#include "bench/peers/proxy_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

constexpr int WaitSeconds = 60;

int connectTo(const std::string& host, int port, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    timeval wait{WaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool readExactly(int fd, unsigned char* into, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, into, size, 0);
        if (n <= 0) return false;
        into += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Greeting without authentication, then CONNECT to an IPv4 address; the reply's bound address
// may be of either family.
bool socksConnect(int fd, const Target& target, std::string& error) {
    unsigned char reply[22];
    in_addr ip{};
    inet_pton(AF_INET, target.host.c_str(), &ip);
    const uint16_t port = htons(static_cast<uint16_t>(target.port));
    std::string request("\x05\x01\x00\x01", 4);
    request.append(reinterpret_cast<const char*>(&ip), 4);
    request.append(reinterpret_cast<const char*>(&port), 2);
    // The request waits for the greeting's answer: some servers drop bytes sent ahead.
    if (!sendAll(fd, std::string("\x05\x01\x00", 3)) || !readExactly(fd, reply, 2) ||
        reply[0] != 5 || reply[1] != 0 || !sendAll(fd, request) ||
        !readExactly(fd, reply, 4) || reply[1] != 0) {
        error = "SOCKS5 refused or closed";
        return false;
    }
    const size_t rest = reply[3] == 4 ? 18 : 6;
    if (!readExactly(fd, reply, rest)) {
        error = "SOCKS5 reply cut short";
        return false;
    }
    return true;
}

// Reads the reply head byte by byte so that nothing of the relayed stream is taken with it.
bool httpConnect(int fd, const Target& target, std::string& error) {
    const std::string authority = target.host + ":" + std::to_string(target.port);
    if (!sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
        error = "CONNECT not sent";
        return false;
    }
    std::string head;
    unsigned char c;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
        if (!readExactly(fd, &c, 1)) break;
        head.push_back(static_cast<char>(c));
    }
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
        error = "CONNECT reply: " + head.substr(0, 40);
        return false;
    }
    if (head.compare(9, 3, "200") != 0) {
        error = "CONNECT refused: " + head.substr(0, head.find('\r'));
        return false;
    }
    return true;
}

}  // namespace

Mode parseMode(const std::string& text) {
    if (text == "socks") return Mode::Socks;
    if (text == "http") return Mode::Http;
    if (text == "direct") return Mode::Direct;
    std::fprintf(stderr, "unknown mode %s (socks, http or direct)\n", text.c_str());
    std::exit(2);
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int open(const Target& target, std::string& error) {
    if (target.mode == Mode::Direct) return connectTo(target.host, target.port, error);
    int fd = connectTo(target.proxyHost, target.proxyPort, error);
    if (fd < 0) return -1;
    const bool agreed = target.mode == Mode::Socks ? socksConnect(fd, target, error)
                                                   : httpConnect(fd, target, error);
    if (!agreed) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string firstByte(const Target& target, const std::string& path) {
    std::string error;
    int fd = open(target, error);
    if (fd < 0) return error;
    unsigned char c;
    bool answered = sendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n") && recv(fd, &c, 1, 0) == 1;
    close(fd);
    return answered ? "" : "no answer";
}

}  // namespace bench
