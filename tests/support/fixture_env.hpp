// What tests/fixture/with-peer hands a test program: its variables and the peer's configuration
// for our side, natively and under Wine (whose drive Z: is the Linux root), and free loopback
// ports.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // a program that also includes windows.h includes this first
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvel::testing {

// The variable's value; a program run without the fixture ends at once with exit code 2.
inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) {
        std::fprintf(stderr, "missing %s (run under tests/fixture/with-peer)\n", name);
        std::exit(2);
    }
    return v;
}

// A Linux path from the fixture as this program opens it.
inline std::string fixturePath(const std::string& linuxPath) {
#ifdef _WIN32
    return "Z:" + linuxPath;
#else
    return linuxPath;
#endif
}

// The configuration text for our side of the tunnel (empty when it cannot be read).
inline std::string peerConfig() {
    std::ifstream in(fixturePath(env("CORVEL_PEER_CONFIG")), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback TCP port that was free a moment ago.
inline int freePort() {
#ifdef _WIN32
    SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int len = 0;
#else
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = 0;
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
#ifdef _WIN32
    closesocket(fd);
#else
    close(fd);
#endif
    return ntohs(a.sin_port);
}

}  // namespace corvel::testing
