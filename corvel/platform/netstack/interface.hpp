// The virtual interface of one tunnel: an lwIP netif with the tunnel's one address, under
// the WireGuard device. Outbound packets of lwIP go to the device's Output; packets that the
// device writes are queued and fed to lwIP on its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
}

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::netstack {

class TcpConnection;

struct Interface {
    net::IpAddr address;
    int mtu = 0;

    // Guarded by the core lock.
    netif nif{};
    bool closed = false;
    wg::Tun::Output output;
    std::set<TcpConnection*> conns;  // every open connection through this interface

    // Inbound packets waiting for lwIP's thread, guarded by inboundLock.
    std::mutex inboundLock;
    std::vector<pbuf*> inbound;
    bool drainPosted = false;
    bool inboundClosed = false;
};

// The lwIP form of an address (IPv6 without zone).
ip_addr_t toLwip(const net::IpAddr& address);

// Adds the interface to lwIP: up, with the address held with its full length, and the
// default interface of its family.
Result<std::shared_ptr<Interface>> openInterface(const net::IpAddr& address, int mtu);

// Removes the interface and aborts every connection through it. Later calls do nothing.
void closeInterface(Interface& iface);

// Hands one inbound IP packet to the stack (copied); dropped once the interface closed.
void deliverInbound(const std::shared_ptr<Interface>& iface, std::span<const std::uint8_t> packet);

// The virtual TUN device that the WireGuard device runs over.
std::shared_ptr<wg::Tun> makeTun(std::shared_ptr<Interface> iface);

}  // namespace corvel::netstack
