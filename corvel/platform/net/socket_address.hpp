// Socket addresses from IP addresses. Internal to corvel_net.
#pragma once

#include <cstdint>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/socket_os.hpp"

namespace corvel::net {

// An IPv4-mapped IPv6 address becomes the IPv4 address it holds.
os::SocketAddress toSocketAddress(const IpAddr& ip, std::uint16_t port);
void setPort(os::SocketAddress& address, std::uint16_t port);

}  // namespace corvel::net
