// The IPv4 addresses of a host, through the operating system's resolver.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corvel/platform/result.hpp"

namespace corvel::net {

using Ip4 = std::array<std::uint8_t, 4>;

// An IPv4 literal comes back unchanged without a query; an IPv6 literal yields nothing,
// except an IPv4-mapped one, which yields the IPv4 address it holds. A failed lookup, or one
// still running at the deadline, yields nothing. The order is the resolver's.
std::vector<Ip4> resolveIPv4(std::string_view host, Deadline deadline);

}  // namespace corvel::net
