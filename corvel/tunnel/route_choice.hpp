// Which resolved address, if any, a destination is reached at through the tunnel.
#pragma once

#include <optional>
#include <span>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/resolver.hpp"

namespace corvel::tunnel {

// The first address, in the resolver's order, that any prefix contains; none when no prefix
// contains any of them. IPv6 prefixes never contain an IPv4 address.
std::optional<net::Ip4> routedAddress(std::span<const net::Ip4> addresses,
                                      std::span<const net::IpPrefix> prefixes);

}  // namespace corvel::tunnel
