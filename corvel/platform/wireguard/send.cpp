// The outbound path: cryptokey routing of packets from the interface, transport encryption,
// initiations and keepalives.
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "corvel/platform/wireguard/device_impl.hpp"

namespace corvel::wg {
namespace {

// The destination address of an IP packet, or false when it is not one.
bool destinationOf(std::span<const std::uint8_t> p, bool& v6, const std::uint8_t*& addr) {
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
        v6 = false;
        addr = &p[16];
        return true;
    }
    if (p.size() >= 40 && (p[0] >> 4) == 6) {
        v6 = true;
        addr = &p[24];
        return true;
    }
    return false;
}

std::size_t paddedLength(std::size_t length, int mtu) {
    std::size_t padded = (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (mtu > 0 && padded > static_cast<std::size_t>(mtu)) padded = std::max<std::size_t>(length, mtu);
    return padded;
}

// One transport message per sending thread, grown to the largest the thread has sent, so
// that nothing is allocated per packet. Not a fixed array of the largest datagram: every
// relay's task that writes into the tunnel sends, and would keep 64 KiB for its lifetime.
std::span<std::uint8_t> sendBuffer(std::size_t length) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < length) buffer.resize(length);
    return buffer;
}

bool usableForSending(const Keypair* kp, Clock::time_point now) {
    return kp && now - kp->born < kRejectAfterTime &&
           kp->sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

}  // namespace

void DeviceImpl::onOutbound(std::span<const std::uint8_t> packet) {
    if (!running_ || packet.size() > kMaxPacket) return;
    bool v6 = false;
    const std::uint8_t* dst = nullptr;
    if (!destinationOf(packet, v6, dst)) return;
    std::shared_ptr<Peer> peer;
    {
        std::shared_lock lock(peersMutex_);
        Peer* owner = allowedIps_.lookupBytes(v6, dst);
        if (!owner) return;  // no peer for this destination
        peer = owner->shared_from_this();
    }
    sendToPeer(peer, packet);
}

void DeviceImpl::sendToPeer(const std::shared_ptr<Peer>& peer,
                            std::span<const std::uint8_t> packet) {
    const auto now = this->now();
    std::shared_ptr<Keypair> kp;
    Endpoint to;
    std::uint64_t counter = 0;
    bool rekey = false;
    {
        std::lock_guard lock(peer->mutex);
        if (peer->removed) return;
        if (usableForSending(peer->current.get(), now) && peer->endpoint.valid) {
            kp = peer->current;
            counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
        }
        if (!kp || counter >= kRejectAfterMessages) {
            // No session yet, or it ran out: hold the packet and shake hands.
            if (peer->staged.size() >= kStagedPackets) peer->staged.erase(peer->staged.begin());
            peer->staged.emplace_back(packet.begin(), packet.end());
            initiateLocked(peer, false);
            return;
        }
        to = peer->endpoint;
        rekey = counter >= kRekeyAfterMessages ||
                (kp->initiator && now - kp->born >= kRekeyAfterTime);
    }

    const std::size_t padded = paddedLength(packet.size(), mtu_);
    const std::size_t total = kTransportHeaderSize + padded + crypto::TagSize;
    const auto buf = sendBuffer(total);
    buf[0] = kTypeTransport;
    buf[1] = buf[2] = buf[3] = 0;
    storeLe32(&buf[4], kp->remoteIndex);
    storeLe64(&buf[8], counter);
    std::uint8_t* plain = &buf[kTransportHeaderSize];
    if (!packet.empty()) std::memcpy(plain, packet.data(), packet.size());
    std::memset(plain + packet.size(), 0, padded - packet.size());
    {
        std::lock_guard lock(kp->sendMutex);
        kp->sender.seal(counter, {plain, padded}, {}, {plain, padded + crypto::TagSize});
    }
    bind_->send(to, buf.first(total));
    peer->txBytes += total;

    std::lock_guard lock(peer->mutex);
    if (!packet.empty() && !peer->newHandshakeAt) {
        peer->newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout;
    }
    onAuthenticatedSent(*peer, now);
    // Only while the keypair that asked for it is still the current one: a handshake may have
    // completed since.
    if (rekey && peer->current == kp) initiateLocked(peer, false);
}

void DeviceImpl::sendStaged(const std::shared_ptr<Peer>& peer,
                            std::vector<std::vector<std::uint8_t>> queue) {
    for (const auto& p : queue) sendToPeer(peer, p);
}

// The interval runs from the moment the send began, the time its other timers are set from,
// not from whenever the bookkeeping after the send gets to run.
void DeviceImpl::onAuthenticatedSent(Peer& peer, Clock::time_point now) {
    peer.keepaliveAt.reset();
    if (peer.persistentKeepalive > 0) {
        peer.persistentAt = now + std::chrono::seconds(peer.persistentKeepalive);
    }
}

void DeviceImpl::sendDatagram(Peer& peer, const Endpoint& to,
                              std::span<const std::uint8_t> datagram) {
    bind_->send(to, datagram);
    peer.txBytes += datagram.size();
}

bool DeviceImpl::initiateLocked(const std::shared_ptr<Peer>& peer, bool retry) {
    const auto now = this->now();
    if (!running_ || !peer->endpoint.valid || !peer->staticStaticValid) return false;
    if (!retry) {
        // A handshake already under way is left to its retransmission timer, which also
        // bounds its retries; only after it is given up may traffic start a new one.
        if (peer->initiating) return false;
        peer->attempts = 0;
    }
    const Identity self = identity();
    if (!self.present) return false;
    if (peer->initiating) unregisterIndex(peer->handshake.localIndex);
    const std::uint32_t index = registerIndex(peer, nullptr);
    std::array<std::uint8_t, kInitiationSize> msg;
    // The responder takes only growing timestamps: two initiations within the label's
    // granularity get the last one plus one.
    Tai64n stamp = tai64n(std::chrono::system_clock::now());
    if (std::memcmp(stamp.data(), peer->lastSentTimestamp.data(), stamp.size()) <= 0) {
        stamp = peer->lastSentTimestamp;
        for (int i = static_cast<int>(stamp.size()) - 1; i >= 0 && ++stamp[i] == 0; --i) {
        }
    }
    peer->lastSentTimestamp = stamp;
    createInitiation(self, peer->publicKey, peer->staticStatic, stamp, index, peer->handshake,
                     msg);
    peer->cookies.addMacs(msg);
    peer->initiating = true;
    armRetransmit(*peer, now);
    sendDatagram(*peer, peer->endpoint, msg);
    onAuthenticatedSent(*peer, now);
    return true;
}

void DeviceImpl::armRetransmit(Peer& peer, Clock::time_point now) {
    std::uint16_t jitter = 0;
    crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&jitter), sizeof jitter});
    peer.retransmitAt = now + kRekeyTimeout +
                        std::chrono::milliseconds(jitter % kRekeyTimeoutJitterMax.count());
}

}  // namespace corvel::wg
