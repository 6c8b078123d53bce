#include "corvel/tunnel/target_text.hpp"

#include <algorithm>
#include <array>

#include "corvel/platform/net/ip.hpp"

namespace corvel::tunnel {

std::string addressHost(std::span<const std::uint8_t> address) {
    net::IpAddr ip;
    if (address.size() == 4) {
        std::array<std::uint8_t, 4> v4{};
        std::copy(address.begin(), address.end(), v4.begin());
        ip = net::IpAddr::fromV4(v4);
    } else {
        std::array<std::uint8_t, 16> v6{};
        std::copy_n(address.begin(), std::min<std::size_t>(address.size(), 16), v6.begin());
        ip = net::IpAddr::fromV6(v6);
        // An IPv4-mapped address gets the same text, and so the same route, as the IPv4
        // address it holds.
        if (auto v4 = ip.asV4()) ip = net::IpAddr::fromV4(*v4);
    }
    return ip.toString();
}

std::string targetText(std::string_view host, std::uint16_t port) {
    std::string text;
    const bool bracket = host.find(':') != std::string_view::npos;
    if (bracket) text += '[';
    text += host;
    if (bracket) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

}  // namespace corvel::tunnel
