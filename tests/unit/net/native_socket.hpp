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
#include <unistd.h>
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

}  // namespace corvel::net::testing
