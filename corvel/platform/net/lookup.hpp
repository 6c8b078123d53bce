// Name lookups through the operating system's resolver, bounded by a deadline. Internal to
// corvel_net.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/platform/net/socket_os.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::net {

// The addresses of a name for family (AF_INET, AF_INET6 or AF_UNSPEC), in the resolver's
// order. The lookup runs on a thread of its own: at the deadline the caller gets a time-out
// and the lookup is left to finish by itself. A name holding a NUL byte fails without a query.
Result<std::vector<os::SocketAddress>> lookupHost(std::string_view host, int family,
                                                  Deadline deadline);

// The same with another resolver in place of getaddrinfo, for tests: it returns 0 and fills
// the list, or returns a resolver error code.
using ResolveFunction = std::function<int(const std::string& host, int family,
                                          std::vector<os::SocketAddress>& out)>;
Result<std::vector<os::SocketAddress>> lookupHostWith(ResolveFunction resolve, std::string_view host,
                                                      int family, Deadline deadline);

}  // namespace corvel::net
