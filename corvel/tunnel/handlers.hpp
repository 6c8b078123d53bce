// The three connection handlers of the loopback listeners.
#pragma once

#include <memory>
#include <string>

#include "corvel/platform/net/connection.hpp"

namespace corvel::tunnel {

void socksOne(std::shared_ptr<net::Connection> client);
void proxyOne(std::shared_ptr<net::Connection> client);
void forward(std::shared_ptr<net::Connection> client, const std::string& forwardTarget);

}  // namespace corvel::tunnel
