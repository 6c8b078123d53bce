// The protocol's timers: retransmitted initiations, keepalives, handshakes after silence,
// persistent keepalives and the wiping of old keys. One thread looks at every peer often.
#include "corvel/platform/wireguard/device_impl.hpp"

namespace corvel::wg {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

}  // namespace

void DeviceImpl::timerLoop() {
    std::unique_lock lock(timerMutex_);
    while (!timerStop_) {
        timerWake_.wait_for(lock, kTick, [this] { return timerStop_; });
        if (timerStop_) break;
        lock.unlock();
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::shared_lock pl(peersMutex_);
            peers.reserve(peers_.size());
            for (auto& [key, peer] : peers_) peers.push_back(peer);
        }
        const auto now = this->now();
        for (auto& peer : peers) tickPeer(peer, now);
        lock.lock();
    }
}

void DeviceImpl::tickPeer(const std::shared_ptr<Peer>& peer, Clock::time_point now) {
    bool keepalive = false;
    {
        std::lock_guard lock(peer->mutex);
        // Without sockets (a bind failed) nothing can be sent, but the deadlines still pass:
        // handshakes are given up and old keys wiped on time.
        if (peer->removed) return;
        auto due = [&](std::optional<Clock::time_point>& t) {
            if (!t || now < *t) return false;
            t.reset();
            return true;
        };
        if (due(peer->retransmitAt)) {
            if (peer->attempts >= kMaxHandshakeAttempts) {
                // Given up: what waited for this handshake is dropped.
                if (peer->initiating) unregisterIndex(peer->handshake.localIndex);
                peer->initiating = false;
                peer->handshake.wipe();
                peer->staged.clear();
                if (!peer->zeroKeysAt) peer->zeroKeysAt = now + 3 * kRejectAfterTime;
            } else {
                ++peer->attempts;
                // A retry that cannot go out (no sockets, or a rebind under way) counts all the
                // same; the next one is due as if it had been sent.
                if (!initiateLocked(peer, true)) armRetransmit(*peer, now);
            }
        }
        // What only sends stays due until there are sockets to send with again.
        const bool canSend = hasSockets();
        if (canSend && due(peer->keepaliveAt)) keepalive = true;
        if (canSend && due(peer->newHandshakeAt)) initiateLocked(peer, false);
        if (due(peer->zeroKeysAt)) wipePeerLocked(*peer);
        if (canSend && due(peer->persistentAt) && peer->persistentKeepalive > 0) keepalive = true;
    }
    if (keepalive) sendKeepalive(peer);
}

}  // namespace corvel::wg
