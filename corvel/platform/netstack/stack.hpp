// The tunnel's user-space TCP/IP stack (lwIP): its virtual interface sits under the
// WireGuard device, and its network dials TCP connections through the tunnel.
#pragma once

#include <memory>
#include <string_view>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::netstack {

// The face of the stack through which TCP connections are dialled into the tunnel.
class TunnelNet {
public:
    virtual ~TunnelNet() = default;
    // Dials "address:port" (an IP literal, IPv6 in square brackets) within the deadline. A
    // name fails at once (there is no DNS server); an address of the other family fails (no
    // route); after the interface closed every dial fails.
    virtual Result<std::shared_ptr<net::Connection>> dial(std::string_view hostport,
                                                          Deadline deadline) = 0;
};

struct Stack {
    std::shared_ptr<wg::Tun> tun;         // the virtual interface, for the device
    std::shared_ptr<TunnelNet> network;   // the tunnel network, for dialling
};

// Creates the stack with one local address (held with its full length, with a default route
// for its family only), no DNS server and the given MTU.
Result<Stack> createStack(const net::IpAddr& address, int mtu);

}  // namespace corvel::netstack
