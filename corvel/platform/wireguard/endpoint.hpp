// The UDP address of a peer: an IP address and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::wg {

struct Endpoint {
    net::IpAddr addr;
    std::uint16_t port = 0;
    bool valid = false;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port" or "[v6]:port" (a zone is accepted and dropped).
Result<Endpoint> parseEndpoint(std::string_view text);
// The same form; an IPv4-mapped address is written as IPv4.
std::string formatEndpoint(const Endpoint& e);

}  // namespace corvel::wg
