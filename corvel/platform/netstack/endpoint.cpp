#include "corvel/platform/netstack/endpoint.hpp"

#include <string>

#include "corvel/platform/net/host_port.hpp"

namespace corvel::netstack {

Result<Endpoint> parseEndpoint(std::string_view hostport) {
    auto split = net::splitHostPort(hostport);
    if (!split) return split.error();
    auto port = net::parsePort(split->port);
    if (!port) return port.error();
    const std::string& host = split->host;
    auto address = net::parseAddress(host);
    // A target names an address of the tunnel's family as written: square brackets hold an
    // IPv6 address and nothing else, and without them only IPv4 is left.
    if (hostport.front() == '[') {
        if (!address || !address->v6) return Error{"invalid IPv6 address \"" + host + "\""};
        return Endpoint{*address, *port};
    }
    if (!address) {
        if (host.empty()) return Error{"missing host in address"};
        return Error{"lookup " + host + ": no DNS servers"};
    }
    return Endpoint{*address, *port};
}

}  // namespace corvel::netstack
