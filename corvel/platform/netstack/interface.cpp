#include "corvel/platform/netstack/interface.hpp"

#include <cstring>
#include <string>

extern "C" {
#include "lwip/ip.h"
#include "lwip/tcpip.h"
}

#include "corvel/platform/netstack/core.hpp"
#include "corvel/platform/netstack/tcp_connection.hpp"

namespace corvel::netstack {

namespace {

// Packets that the device may queue before lwIP's thread takes them; beyond this the
// newest are dropped and TCP recovers them. Well above what the TCP windows keep in flight.
constexpr std::size_t kMaxInbound = 8192;

// lwIP's smallest sensible link MTUs: IPv6 requires 1280, IPv4 hosts 576.
constexpr int kMinMtu4 = 576;
constexpr int kMinMtu6 = 1280;
constexpr int kMaxMtu = 65535;

err_t emit(netif* n, pbuf* p) {
    auto* iface = static_cast<Interface*>(n->state);
    if (iface->closed || !iface->output) return ERR_OK;
    if (p->next == nullptr) {
        iface->output({static_cast<const std::uint8_t*>(p->payload), p->len});
        return ERR_OK;
    }
    thread_local std::vector<std::uint8_t> flat;
    flat.resize(p->tot_len);
    pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
    iface->output(flat);
    return ERR_OK;
}

err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }

err_t initNetif(netif* n) {
    auto* iface = static_cast<Interface*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->mtu = static_cast<u16_t>(iface->mtu);
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = 0;  // point to point: no link layer, no broadcast
    return ERR_OK;
}

// With the core lock held: feeds lwIP every packet queued so far, and then `last` if given.
void feedInbound(Interface& iface, pbuf* last, bool fromCoreThread) {
    thread_local std::vector<pbuf*> batch;
    {
        std::lock_guard lock(iface.inboundLock);
        batch.swap(iface.inbound);
        if (fromCoreThread) iface.drainPosted = false;
    }
    if (last != nullptr) batch.push_back(last);
    for (pbuf* p : batch) {
        if (iface.closed || ip_input(p, &iface.nif) != ERR_OK) pbuf_free(p);
    }
    batch.clear();
}

// Runs on lwIP's thread with the core lock held.
void drainInbound(void* arg) {
    std::unique_ptr<std::shared_ptr<Interface>> hold(static_cast<std::shared_ptr<Interface>*>(arg));
    feedInbound(**hold, nullptr, true);
}

class VirtualTun final : public wg::Tun {
public:
    explicit VirtualTun(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}
    ~VirtualTun() override { closeInterface(*iface_); }

    int mtu() const override { return iface_->mtu; }

    void setOutput(Output output) override {
        CoreLock core;
        if (!iface_->closed) iface_->output = std::move(output);
    }

    void write(std::span<const std::uint8_t> packet) override { deliverInbound(iface_, packet); }

    void close() override { closeInterface(*iface_); }

private:
    std::shared_ptr<Interface> iface_;
};

}  // namespace

ip_addr_t toLwip(const net::IpAddr& address) {
    ip_addr_t out{};
    if (address.v6) {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&out)->addr, address.bytes.data(), 16);
        ip6_addr_clear_zone(ip_2_ip6(&out));
    } else {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(&out)->addr, address.bytes.data(), 4);
    }
    return out;
}

Result<std::shared_ptr<Interface>> openInterface(const net::IpAddr& address, int mtu) {
    int minMtu = address.v6 ? kMinMtu6 : kMinMtu4;
    if (mtu < minMtu || mtu > kMaxMtu)
        return Error{"netstack: MTU " + std::to_string(mtu) + " out of range (" +
                     std::to_string(minMtu) + " to " + std::to_string(kMaxMtu) + ")"};
    startCore();

    auto iface = std::make_shared<Interface>();
    iface->address = address;
    iface->mtu = mtu;
    ip_addr_t local = toLwip(address);

    CoreLock core;
    netif* added;
    if (address.v6) {
        added = netif_add_noaddr(&iface->nif, iface.get(), initNetif, ip_input);
        if (added != nullptr) {
            netif_ip6_addr_set(&iface->nif, 0, ip_2_ip6(&local));
            netif_ip6_addr_set_state(&iface->nif, 0, IP6_ADDR_PREFERRED);
        }
    } else {
        ip4_addr_t mask, gateway;
        ip4_addr_set_u32(&mask, 0xFFFFFFFFu);
        ip4_addr_set_zero(&gateway);
        added = netif_add(&iface->nif, ip_2_ip4(&local), &mask, &gateway, iface.get(), initNetif,
                          ip_input);
    }
    if (added == nullptr) return Error{"netstack: cannot add the tunnel interface"};
    netif_set_up(&iface->nif);
    netif_set_link_up(&iface->nif);
    // Replies that belong to no connection (resets) leave through the newest interface.
    netif_set_default(&iface->nif);
    return iface;
}

void closeInterface(Interface& iface) {
    std::vector<pbuf*> dropped;
    {
        CoreLock core;
        if (iface.closed) return;
        iface.closed = true;
        iface.output = nullptr;
        for (TcpConnection* conn : iface.conns) conn->abortLocked("connection aborted: the tunnel closed");
        iface.conns.clear();
        // Also aborts what is left of connections that were closed and are still finishing.
        netif_remove(&iface.nif);
        std::lock_guard lock(iface.inboundLock);
        iface.inboundClosed = true;
        dropped.swap(iface.inbound);
        for (pbuf* p : dropped) pbuf_free(p);
    }
}

void deliverInbound(const std::shared_ptr<Interface>& iface, std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > 0xFFFF) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) return;
    std::memcpy(p->payload, packet.data(), packet.size());
    // A free core is fed here, after what is queued: handing every packet to lwIP's thread
    // costs a wake-up each. A busy core gets the packet through the queue instead, so that
    // the engine's receiving never waits on the stack.
    {
        CoreTryLock core;
        if (core.held()) {
            feedInbound(*iface, p, false);
            return;
        }
    }
    bool post = false;
    {
        std::lock_guard lock(iface->inboundLock);
        if (iface->inboundClosed || iface->inbound.size() >= kMaxInbound) {
            post = false;
        } else {
            iface->inbound.push_back(p);
            p = nullptr;
            post = !iface->drainPosted;
            iface->drainPosted = true;
        }
    }
    if (p != nullptr) {
        pbuf_free(p);
        return;
    }
    if (!post) return;
    auto* hold = new std::shared_ptr<Interface>(iface);
    if (tcpip_try_callback(drainInbound, hold) != ERR_OK) {
        // lwIP's mailbox is full: the packets wait, and the next one posts again.
        delete hold;
        std::lock_guard lock(iface->inboundLock);
        iface->drainPosted = false;
    }
}

std::shared_ptr<wg::Tun> makeTun(std::shared_ptr<Interface> iface) {
    return std::make_shared<VirtualTun>(std::move(iface));
}

}  // namespace corvel::netstack

extern "C" {

netif* corvel_lwip_route_by_source4(const ip4_addr_t* src, const ip4_addr_t*) {
    if (src == nullptr || ip4_addr_isany(src)) return nullptr;
    netif* n;
    NETIF_FOREACH(n) {
        if (netif_is_up(n) && ip4_addr_cmp(netif_ip4_addr(n), src)) return n;
    }
    return nullptr;
}

netif* corvel_lwip_route_by_source6(const ip6_addr_t* src, const ip6_addr_t*) {
    if (src == nullptr || ip6_addr_isany(src)) return nullptr;
    netif* n;
    NETIF_FOREACH(n) {
        if (!netif_is_up(n)) continue;
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
            if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) &&
                ip6_addr_cmp_zoneless(netif_ip6_addr(n, i), src))
                return n;
        }
    }
    return nullptr;
}

}  // extern "C"
