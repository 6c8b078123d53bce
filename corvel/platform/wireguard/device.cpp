// The device's lifecycle: creation, bring-up, rebind and close, and its keypair indices.
#include <chrono>
#include <string>

#include "corvel/platform/wireguard/device_impl.hpp"

namespace corvel::wg {
namespace {

// Handshake messages per second that we take before answering with cookies.
constexpr unsigned kDefaultLoadLimit = 512;

}  // namespace

Keypair::Keypair(const TransportKeys& keys, bool initiator, std::uint32_t localIndex,
                 std::uint32_t remoteIndex, Clock::time_point born)
    : sender(keys.send.bytes()),
      receiver(keys.receive.bytes()),
      initiator(initiator),
      localIndex(localIndex),
      remoteIndex(remoteIndex),
      born(born) {}

std::shared_ptr<Device> Device::create(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                       Logger logger) {
    auto device = std::make_shared<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger));
    device->startThreads();
    return device;
}

DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger)
    : tun_(std::move(tun)),
      bind_(bind ? std::move(bind) : makeDefaultBind()),
      logger_(std::move(logger)),
      mtu_(tun_ ? tun_->mtu() : 1420),
      loadLimit_(kDefaultLoadLimit) {
    crypto::initialize();
}

DeviceImpl::~DeviceImpl() { close(); }

void DeviceImpl::startThreads() {
    if (tun_) {
        tun_->setOutput([this](std::span<const std::uint8_t> p) { onOutbound(p); });
    }
    timer_ = std::thread([this] { timerLoop(); });
}

Error DeviceImpl::fail(int code, std::string message) {
    Error e{"IPC error " + std::to_string(code) + ": " + message};
    logger_.error(e.message);
    return e;
}

std::optional<BindError> DeviceImpl::openSockets(std::uint16_t port) {
    std::uint16_t bound = 0;
    if (auto err = bind_->open(port, bound)) return err;
    bind_->setMark(fwmark_);
    boundPort_ = bound;
    running_ = true;
    for (Family f : {Family::V4, Family::V6}) {
        if (bind_->has(f)) receivers_.emplace_back([this, f] { receiveLoop(f); });
    }
    return std::nullopt;
}

// Whatever kept the port from being bound (in use, refused to this user, reserved by the
// system), the caller learns the same code; the system's reason stays in the text.
Error DeviceImpl::bindFailure(const char* what, std::uint16_t port, const BindError& err) {
    return fail(kBindFailed,
                std::string(what) + " listen_port " + std::to_string(port) + ": " + err.message);
}

void DeviceImpl::closeSockets() {
    running_ = false;
    bind_->interrupt();
    for (auto& t : receivers_) t.join();
    receivers_.clear();
    bind_->close();
}

Status DeviceImpl::up() {
    std::lock_guard config(configMutex_);
    if (closed_) return fail(-5, "device is closed");
    if (up_) return {};
    if (auto err = openSockets(listenPort_)) return bindFailure("failed to bind", listenPort_, *err);
    up_ = true;
    std::vector<std::shared_ptr<Peer>> keepalive, handshake;
    {
        std::shared_lock lock(peersMutex_);
        for (auto& [key, peer] : peers_) {
            std::lock_guard pl(peer->mutex);
            if (peer->persistentKeepalive > 0) keepalive.push_back(peer);
            else if (!peer->staged.empty()) handshake.push_back(peer);
        }
    }
    for (auto& p : keepalive) sendKeepalive(p);
    for (auto& p : handshake) {
        std::lock_guard pl(p->mutex);
        initiateLocked(p, false);
    }
    return {};
}

Status DeviceImpl::bindUpdate() {
    std::lock_guard config(configMutex_);
    if (closed_ || !up_) return {};
    closeSockets();
    // The port the configuration named, else the one the system chose; never another one.
    const std::uint16_t port = listenPort_ ? listenPort_ : boundPort_;
    if (auto err = openSockets(port)) return bindFailure("failed to bind", port, *err);
    return {};
}

void DeviceImpl::close() {
    std::lock_guard config(configMutex_);
    if (closed_) return;
    closed_ = true;
    // The interface first, so connections through it fail at once and no packet comes out.
    if (tun_) tun_->close();
    if (up_) closeSockets();
    up_ = false;
    {
        std::lock_guard lock(timerMutex_);
        timerStop_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();

    std::unique_lock lock(peersMutex_);
    for (auto& [key, peer] : peers_) {
        std::lock_guard pl(peer->mutex);
        wipePeerLocked(*peer);
        peer->removed = true;
    }
    peers_.clear();
    allowedIps_.clear();
    {
        std::lock_guard il(indexMutex_);
        indices_.clear();
    }
    std::unique_lock id(identityMutex_);
    identity_ = Identity{};
}

Identity DeviceImpl::identity() const {
    std::shared_lock lock(identityMutex_);
    return identity_;
}

std::uint32_t DeviceImpl::registerIndex(const std::shared_ptr<Peer>& peer,
                                        std::shared_ptr<Keypair> keypair) {
    std::lock_guard lock(indexMutex_);
    for (;;) {
        std::uint32_t index = 0;
        crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (index == 0 || indices_.count(index)) continue;
        indices_.emplace(index, IndexEntry{peer, std::move(keypair)});
        return index;
    }
}

void DeviceImpl::setIndexKeypair(std::uint32_t index, std::shared_ptr<Keypair> keypair) {
    std::lock_guard lock(indexMutex_);
    auto it = indices_.find(index);
    if (it != indices_.end()) it->second.keypair = std::move(keypair);
}

void DeviceImpl::unregisterIndex(std::uint32_t index) {
    std::lock_guard lock(indexMutex_);
    indices_.erase(index);
}

void DeviceImpl::dropKeypair(std::shared_ptr<Keypair>& keypair) {
    if (!keypair) return;
    unregisterIndex(keypair->localIndex);
    keypair.reset();
}

void DeviceImpl::wipePeerLocked(Peer& peer) {
    dropKeypair(peer.current);
    dropKeypair(peer.previous);
    dropKeypair(peer.next);
    if (peer.initiating) unregisterIndex(peer.handshake.localIndex);
    peer.initiating = false;
    peer.handshake.wipe();
    peer.staged.clear();
    peer.retransmitAt.reset();
    peer.keepaliveAt.reset();
    peer.newHandshakeAt.reset();
    peer.zeroKeysAt.reset();
    peer.attempts = 0;
}

void DeviceImpl::removePeerLocked(std::shared_ptr<Peer> peer) {
    {
        std::lock_guard pl(peer->mutex);
        wipePeerLocked(*peer);
        peer->removed = true;
    }
    allowedIps_.removeOwner(peer.get());
    peers_.erase(peer->publicKey);
}

}  // namespace corvel::wg
