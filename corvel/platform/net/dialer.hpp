// The dialler behind dialTcp, for a list of addresses already known. Internal to corvel_net.
#pragma once

#include <memory>
#include <vector>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/socket_os.hpp"

namespace corvel::net {

// Connects to the first address that answers, within the deadline. The family of the first
// address goes first; the other family starts 300 ms later, or as soon as the first family
// has failed. The first connection wins; the other attempts are cancelled, and one that
// connects anyway is closed.
Result<std::shared_ptr<Connection>> dialAddresses(const std::vector<os::SocketAddress>& addresses,
                                                  Deadline deadline);

}  // namespace corvel::net
