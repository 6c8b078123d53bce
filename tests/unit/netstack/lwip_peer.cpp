#include "lwip_peer.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

extern "C" {
#include "lwip/tcp.h"
}

#include "corvel/platform/netstack/core.hpp"

namespace corvel::netstack::testing {

namespace {

// One accepted connection of the echo server. Runs on lwIP's thread.
struct Echo {
    tcp_pcb* pcb;
    std::deque<pbuf*> pending;
    std::size_t offset = 0;
    bool finished = false;  // the client sent its FIN
};

void forget(Echo* e) {
    for (pbuf* p : e->pending) pbuf_free(p);
    delete e;
}

void pump(Echo* e) {
    std::vector<std::uint8_t> chunk;
    while (!e->pending.empty()) {
        pbuf* p = e->pending.front();
        std::size_t n = std::min<std::size_t>({p->tot_len - e->offset, tcp_sndbuf(e->pcb), 0xFFFF});
        if (n == 0) break;
        chunk.resize(n);
        pbuf_copy_partial(p, chunk.data(), static_cast<u16_t>(n), static_cast<u16_t>(e->offset));
        if (tcp_write(e->pcb, chunk.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK)
            break;
        tcp_recved(e->pcb, static_cast<u16_t>(n));
        e->offset += n;
        if (e->offset == p->tot_len) {
            pbuf_free(p);
            e->pending.pop_front();
            e->offset = 0;
        }
    }
    if (e->pending.empty()) e->pcb->flags |= TF_ACK_NOW;  // the whole window is open again
    tcp_output(e->pcb);
    if (e->finished && e->pending.empty()) {
        tcp_arg(e->pcb, nullptr);
        tcp_recv(e->pcb, nullptr);
        tcp_sent(e->pcb, nullptr);
        tcp_err(e->pcb, nullptr);
        if (tcp_close(e->pcb) != ERR_OK) tcp_abort(e->pcb);
        forget(e);
    }
}

err_t echoRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* e = static_cast<Echo*>(arg);
    if (p == nullptr) e->finished = true;
    else e->pending.push_back(p);
    pump(e);
    return ERR_OK;
}

err_t echoSent(void* arg, tcp_pcb*, u16_t) {
    pump(static_cast<Echo*>(arg));
    return ERR_OK;
}

void echoError(void* arg, err_t) { forget(static_cast<Echo*>(arg)); }

err_t accepted(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    if (static_cast<Serve>(reinterpret_cast<std::intptr_t>(arg)) == Serve::closeAtOnce) {
        tcp_close(pcb);
        return ERR_OK;
    }
    auto* e = new Echo{pcb};
    tcp_arg(pcb, e);
    tcp_recv(pcb, echoRecv);
    tcp_sent(pcb, echoSent);
    tcp_err(pcb, echoError);
    return ERR_OK;
}

}  // namespace

LwipPeer::LwipPeer(const net::IpAddr& address, Stack& stack, int mtu) : near_(stack.tun) {
    auto iface = openInterface(address, mtu);
    if (!iface) throw std::runtime_error(iface.error().message);
    iface_ = iface.value();
    tun_ = makeTun(iface_);
    std::weak_ptr<wg::Tun> far = tun_, near = near_;
    near_->setOutput([far](std::span<const std::uint8_t> packet) {
        if (auto t = far.lock()) t->write(packet);
    });
    tun_->setOutput([near](std::span<const std::uint8_t> packet) {
        if (auto t = near.lock()) t->write(packet);
    });
}

LwipPeer::~LwipPeer() {
    {
        CoreLock core;
        for (void* l : listeners_) tcp_close(static_cast<tcp_pcb*>(l));
    }
    tun_->close();
}

void LwipPeer::listen(std::uint16_t port, Serve serve) {
    CoreLock core;
    tcp_pcb* pcb = tcp_new_ip_type(iface_->address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, &iface_->nif);
    ip_addr_t local = toLwip(iface_->address);
    if (tcp_bind(pcb, &local, port) != ERR_OK) throw std::runtime_error("bind failed");
    tcp_pcb* listener = tcp_listen(pcb);
    tcp_arg(listener, reinterpret_cast<void*>(static_cast<std::intptr_t>(serve)));
    tcp_accept(listener, accepted);
    listeners_.push_back(listener);
}

}  // namespace corvel::netstack::testing
