// The route decision and the dial it leads to.
#include "corvel/tunnel/dial.hpp"

#include <mutex>

#include "corvel/platform/net/host_port.hpp"
#include "corvel/platform/net/resolver.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "corvel/tunnel/route_choice.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

std::shared_ptr<const Prefixes> currentPrefixes() {
    std::lock_guard lock(stateLock);
    return prefixes;
}

// The dotted address and the port in decimal without leading zeros, as the tunnel's network
// takes it.
std::string tunnelHostPort(const net::Ip4& address, std::uint16_t port) {
    return net::IpAddr::fromV4(address).toString() + ":" + std::to_string(port);
}

}  // namespace

Result<std::shared_ptr<net::Connection>> dial(Deadline deadline, std::string_view hostport) {
    auto split = net::splitHostPort(hostport);
    if (!split) return split.error();
    auto port = net::parsePort(split->port);
    if (!port) return port.error();

    // The list is replaced whole, never changed in place: the copy stays valid unlocked.
    const auto routed = currentPrefixes();
    // Made on every call, also with no prefixes; a failed lookup just leaves no address.
    const auto addresses = net::resolveIPv4(split->host, deadline);
    std::optional<net::Ip4> chosen;
    if (routed) chosen = routedAddress(addresses, *routed);

    if (!chosen) return net::dialTcp(hostport, deadline);

    auto network = tunnel();
    if (!network) return Error{"the VPN is not running"};
    return network->dial(tunnelHostPort(*chosen, *port), deadline);
}

}  // namespace corvel::tunnel
