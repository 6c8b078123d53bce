#include "corvel/platform/net/socket_address.hpp"

#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace corvel::net {

os::SocketAddress toSocketAddress(const IpAddr& ip, std::uint16_t port) {
    os::SocketAddress out;
    if (auto v4 = ip.asV4()) {
        auto& sin = reinterpret_cast<sockaddr_in&>(out.storage);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, v4->data(), 4);
        out.length = sizeof(sockaddr_in);
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, ip.bytes.data(), 16);
        out.length = sizeof(sockaddr_in6);
    }
    setPort(out, port);
    return out;
}

void setPort(os::SocketAddress& address, std::uint16_t port) {
    if (address.family() == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(port);
    }
}

}  // namespace corvel::net
