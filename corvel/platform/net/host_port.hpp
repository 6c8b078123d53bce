// Splitting "host:port" text, as dialers take it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvel/platform/result.hpp"

namespace corvel::net {

struct HostPort {
    std::string host;  // without brackets; may be empty
    std::string port;  // as written
};

// The port is everything after the last colon. A host that begins with "[" ends with the
// first "]", which must stand right before that colon; such a host may hold colons, any other
// host may not. "[" and "]" are allowed nowhere else. The host may be empty.
Result<HostPort> splitHostPort(std::string_view text);

// An unsigned decimal number of at most 65535: one or more digits, leading zeros allowed.
Result<std::uint16_t> parsePort(std::string_view text);

}  // namespace corvel::net
