// Operations on the running tunnel's device: further configuration, the newest handshake
// time, and the rebind of its UDP sockets.
#pragma once

#include <cstdint>
#include <string>

#include "corvel/platform/result.hpp"

namespace corvel::tunnel {

Status setPeer(const std::string& config);
std::int64_t handshake();
void bump();

}  // namespace corvel::tunnel
