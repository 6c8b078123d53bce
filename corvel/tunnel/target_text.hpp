// The host:port text that a SOCKS5 request names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvel::tunnel {

// The host of an IPv4 (4 bytes) or IPv6 (16 bytes) address: dotted decimal, also for an
// IPv4-mapped IPv6 address; other IPv6 addresses in their standard text form.
std::string addressHost(std::span<const std::uint8_t> address);

// host ":" port, with the host in square brackets when it holds a colon (a domain name too).
std::string targetText(std::string_view host, std::uint16_t port);

}  // namespace corvel::tunnel
