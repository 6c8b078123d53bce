// The target of a dial through the tunnel: "a.b.c.d:port" or "[v6]:port", split and its port
// read as every dialer of the library does (0 to 65535, leading zeros allowed). The tunnel
// has no DNS server, so a host that is not an IP literal cannot be reached.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::netstack {

struct Endpoint {
    net::IpAddr address;
    std::uint16_t port = 0;
};

Result<Endpoint> parseEndpoint(std::string_view hostport);

}  // namespace corvel::netstack
