#include "corvel/tunnel/route_choice.hpp"

namespace corvel::tunnel {

std::optional<net::Ip4> routedAddress(std::span<const net::Ip4> addresses,
                                      std::span<const net::IpPrefix> prefixes) {
    for (const auto& address : addresses) {
        const auto ip = net::IpAddr::fromV4(address);
        for (const auto& prefix : prefixes) {
            if (prefix.contains(ip)) return address;
        }
    }
    return std::nullopt;
}

}  // namespace corvel::tunnel
