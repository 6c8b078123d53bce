// The inbound path: handshake messages, cookie replies, and transport data decrypted in place
// and handed to the interface when its source belongs to the sending peer.
#include <cstring>
#include <vector>

#include "corvel/platform/wireguard/device_impl.hpp"

namespace corvel::wg {
namespace {

// The length and source address of the IP packet at the start of a decrypted payload.
bool innerPacket(std::span<const std::uint8_t> p, std::size_t& length, bool& v6,
                 const std::uint8_t*& source) {
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
        length = std::size_t(p[2]) << 8 | p[3];
        if (length < 20 || length > p.size()) return false;
        v6 = false;
        source = &p[12];
        return true;
    }
    if (p.size() >= 40 && (p[0] >> 4) == 6) {
        length = 40 + (std::size_t(p[4]) << 8 | p[5]);
        if (length > p.size()) return false;
        v6 = true;
        source = &p[8];
        return true;
    }
    return false;
}

}  // namespace

void DeviceImpl::receiveLoop(Family family) {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    Endpoint from;
    while (running_) {
        auto n = bind_->receive(family, buffer, from);
        if (!n) break;
        onDatagram({buffer.data(), *n}, from);
    }
}

void DeviceImpl::onDatagram(std::span<std::uint8_t> d, const Endpoint& from) {
    if (d.size() < 4 || d[1] || d[2] || d[3]) return;
    switch (d[0]) {
        case kTypeInitiation:
            if (d.size() == kInitiationSize) onInitiation(d, from);
            break;
        case kTypeResponse:
            if (d.size() == kResponseSize) onResponse(d, from);
            break;
        case kTypeCookieReply:
            if (d.size() == kCookieReplySize) onCookieReply(d);
            break;
        case kTypeTransport:
            if (d.size() >= kTransportMinSize) onTransport(d, from);
            break;
        default:
            break;
    }
}

bool DeviceImpl::underLoad() {
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    if (loadWindow_.exchange(second) != second) loadCount_ = 0;
    return ++loadCount_ > loadLimit_.load();
}

// A handshake message is read only with a valid mac1 and, while we are under load, a valid
// mac2; under load one without mac2 is answered with a cookie reply instead.
bool DeviceImpl::admitHandshakeMessage(std::span<const std::uint8_t> msg, const Endpoint& from) {
    if (!cookieChecker_.mac1Valid(msg)) return false;
    if (underLoad() && !cookieChecker_.mac2Valid(msg, from)) {
        std::array<std::uint8_t, kCookieReplySize> reply;
        cookieChecker_.makeReply(msg, loadLe32(&msg[4]), from, reply);
        bind_->send(from, reply);
        return false;
    }
    return true;
}

void DeviceImpl::onAuthenticatedReceived(Peer& peer) {
    peer.newHandshakeAt.reset();
    if (peer.persistentKeepalive > 0) {
        peer.persistentAt = now() + std::chrono::seconds(peer.persistentKeepalive);
    }
}

// What an authenticated handshake message that gave new keys tells: where the peer is now,
// and a fresh start for the wait before all its keys are wiped.
void DeviceImpl::recordHandshakeMessage(Peer& peer, const Endpoint& from, std::size_t bytes,
                                        Clock::time_point now) {
    peer.endpoint = from;
    peer.zeroKeysAt = now + 3 * kRejectAfterTime;
    peer.rxBytes += bytes;
    onAuthenticatedReceived(peer);
}

// The time the configuration reports. A handshake is complete for the initiator when the
// response arrives, for the responder only when the initiator's first transport message
// shows that it has the same keys.
void DeviceImpl::recordHandshakeTime(Peer& peer) {
    peer.lastHandshakeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
}

void DeviceImpl::onInitiation(std::span<std::uint8_t> msg, const Endpoint& from) {
    if (!admitHandshakeMessage(msg, from)) return;
    const Identity self = identity();
    auto read = readInitiation(self, msg.first<kInitiationSize>());
    if (!read) return;
    std::shared_ptr<Peer> peer;
    {
        std::shared_lock lock(peersMutex_);
        auto it = peers_.find(read->initiatorStatic);
        if (it == peers_.end()) return;
        peer = it->second;
    }
    const auto now = this->now();
    std::array<std::uint8_t, kResponseSize> response;
    {
        std::lock_guard lock(peer->mutex);
        if (peer->removed) return;
        // Replayed or older initiations are refused: the timestamp must grow.
        if (std::memcmp(read->timestamp.data(), peer->latestTimestamp.data(), 12) <= 0) return;
        peer->latestTimestamp = read->timestamp;
        const std::uint32_t remote = read->state.remoteIndex;
        const std::uint32_t index = registerIndex(peer, nullptr);
        TransportKeys keys =
            createResponse(peer->publicKey, peer->presharedKey, index, read->state, response);
        peer->cookies.addMacs(response);
        auto kp = std::make_shared<Keypair>(keys, false, index, remote, now);
        setIndexKeypair(index, kp);
        // Until the initiator's first data confirms it, the new keypair waits as `next`.
        dropKeypair(peer->next);
        peer->next = kp;
        recordHandshakeMessage(*peer, from, msg.size(), now);
        sendDatagram(*peer, from, response);
        onAuthenticatedSent(*peer, now);
    }
}

void DeviceImpl::onResponse(std::span<std::uint8_t> msg, const Endpoint& from) {
    if (!admitHandshakeMessage(msg, from)) return;
    const std::uint32_t receiver = loadLe32(&msg[8]);
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(indexMutex_);
        auto it = indices_.find(receiver);
        if (it == indices_.end() || it->second.keypair) return;
        peer = it->second.peer;
    }
    const Identity self = identity();
    const auto now = this->now();
    std::vector<std::vector<std::uint8_t>> staged;
    {
        std::lock_guard lock(peer->mutex);
        if (peer->removed || !peer->initiating || peer->handshake.localIndex != receiver) return;
        auto keys = readResponse(self, peer->presharedKey, peer->handshake,
                                 msg.first<kResponseSize>());
        if (!keys) return;
        auto kp = std::make_shared<Keypair>(*keys, true, receiver, loadLe32(&msg[4]), now);
        setIndexKeypair(receiver, kp);
        peer->initiating = false;
        dropKeypair(peer->previous);
        if (peer->next) {
            // The peer's own initiation, answered by us, crossed ours: the peer may already send
            // on that keypair, so it stays to receive with, and the older current one goes.
            dropKeypair(peer->current);
            peer->previous = std::move(peer->next);
        } else {
            peer->previous = std::move(peer->current);
        }
        peer->current = kp;
        peer->retransmitAt.reset();
        peer->attempts = 0;
        peer->lastMinuteHandshake = false;
        recordHandshakeMessage(*peer, from, msg.size(), now);
        recordHandshakeTime(*peer);
        staged.swap(peer->staged);
    }
    // The responder waits for our first transport message: send what waited, or a keepalive.
    if (staged.empty()) {
        sendKeepalive(peer);
    } else {
        sendStaged(peer, std::move(staged));
    }
}

void DeviceImpl::onCookieReply(std::span<std::uint8_t> msg) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(indexMutex_);
        auto it = indices_.find(loadLe32(&msg[4]));
        if (it == indices_.end()) return;
        peer = it->second.peer;
    }
    peer->cookies.consumeReply(msg.first<kCookieReplySize>());
}

void DeviceImpl::onTransport(std::span<std::uint8_t> msg, const Endpoint& from) {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    {
        std::lock_guard lock(indexMutex_);
        auto it = indices_.find(loadLe32(&msg[4]));
        if (it == indices_.end() || !it->second.keypair) return;
        peer = it->second.peer;
        kp = it->second.keypair;
    }
    const auto now = this->now();
    if (now - kp->born >= kRejectAfterTime) return;
    const std::uint64_t counter = loadLe64(&msg[8]);
    auto sealed = msg.subspan(kTransportHeaderSize);
    auto plain = sealed.first(sealed.size() - crypto::TagSize);
    {
        std::lock_guard lock(kp->receiveMutex);
        if (!kp->receiver.open(counter, sealed, {}, plain)) return;
        if (!kp->replay.accept(counter)) return;
    }
    std::vector<std::vector<std::uint8_t>> staged;
    {
        std::lock_guard lock(peer->mutex);
        if (peer->removed) return;
        if (kp == peer->next) {
            // Key confirmation: the initiator used the keypair of our response.
            dropKeypair(peer->previous);
            peer->previous = std::move(peer->current);
            peer->current = std::move(peer->next);
            recordHandshakeTime(*peer);
            staged.swap(peer->staged);
        }
        peer->endpoint = from;
        peer->rxBytes += msg.size();
        onAuthenticatedReceived(*peer);
        if (!plain.empty() && !peer->keepaliveAt) peer->keepaliveAt = now + kKeepaliveTimeout;
        if (kp == peer->current && kp->initiator && !peer->lastMinuteHandshake &&
            now - kp->born >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
            peer->lastMinuteHandshake = true;
            initiateLocked(peer, false);
        }
    }
    if (!staged.empty()) sendStaged(peer, std::move(staged));
    if (plain.empty()) return;  // a keepalive

    std::size_t length = 0;
    bool v6 = false;
    const std::uint8_t* source = nullptr;
    if (!innerPacket(plain, length, v6, source)) return;
    {
        std::shared_lock lock(peersMutex_);
        if (allowedIps_.lookupBytes(v6, source) != peer.get()) return;
    }
    if (tun_) tun_->write(plain.first(length));
}

}  // namespace corvel::wg
