// Operations on the running tunnel's device: further configuration, the newest handshake
// time, and the rebind of its UDP sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvel/platform/result.hpp"

namespace corvel::tunnel {

Status setPeer(const std::string& config);
std::int64_t handshake();
void bump();

// The value of one "last_handshake_time_sec=" line, as a signed decimal number that never
// fails: text that is not one reads as 0, and a number beyond the 64-bit range reads as the
// nearest limit.
std::int64_t handshakeSeconds(std::string_view value);

// The newest "last_handshake_time_sec=" value of a configuration dump; 0 when none is
// greater.
std::int64_t newestHandshake(std::string_view dump);

}  // namespace corvel::tunnel
