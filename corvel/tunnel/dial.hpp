// The route decision: through the tunnel when an IPv4 address of the host lies in a routed
// prefix, directly otherwise.
#pragma once

#include <memory>
#include <string_view>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::tunnel {

Result<std::shared_ptr<net::Connection>> dial(Deadline deadline, std::string_view hostport);

}  // namespace corvel::tunnel
