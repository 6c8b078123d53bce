// The engine's inner parts: keypairs, peers and the device that ties them together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/wireguard/allowed_ips.hpp"
#include "corvel/platform/wireguard/cookie.hpp"
#include "corvel/platform/wireguard/device.hpp"
#include "corvel/platform/wireguard/noise.hpp"
#include "corvel/platform/wireguard/replay.hpp"

namespace corvel::wg {

// The transport keys of one handshake, in both directions. Each Aead is used under its mutex.
struct Keypair {
    Keypair(const TransportKeys& keys, bool initiator, std::uint32_t localIndex,
            std::uint32_t remoteIndex, Clock::time_point born);

    crypto::Aead sender;
    crypto::Aead receiver;
    std::mutex sendMutex;
    std::mutex receiveMutex;
    std::atomic<std::uint64_t> sendCounter{0};
    ReplayWindow replay;  // under receiveMutex
    const bool initiator;
    const std::uint32_t localIndex;
    const std::uint32_t remoteIndex;
    const Clock::time_point born;
};

struct Peer : std::enable_shared_from_this<Peer> {
    explicit Peer(const Key& publicKey) : publicKey(publicKey) { cookies.setPeerKey(publicKey); }

    const Key publicKey;
    CookieGenerator cookies;
    std::atomic<std::uint64_t> txBytes{0};
    std::atomic<std::uint64_t> rxBytes{0};

    // Everything below is guarded by mutex.
    std::mutex mutex;
    bool removed = false;
    SecretKey presharedKey;
    SecretKey staticStatic;  // DH(our static, its static)
    bool staticStaticValid = false;
    Endpoint endpoint;
    std::uint16_t persistentKeepalive = 0;

    bool initiating = false;  // an initiation of ours awaits its response
    HandshakeState handshake;
    int attempts = 0;
    Tai64n latestTimestamp{};    // newest initiation timestamp taken from this peer
    Tai64n lastSentTimestamp{};  // newest one we sent it
    std::int64_t lastHandshakeNs = 0;  // Unix time of the last completed handshake

    std::shared_ptr<Keypair> current, previous, next;
    bool lastMinuteHandshake = false;

    std::optional<Clock::time_point> retransmitAt, keepaliveAt, newHandshakeAt, zeroKeysAt,
        persistentAt;
    std::vector<std::vector<std::uint8_t>> staged;
};

// What a receiver index names: a handshake of ours in flight, or a keypair.
struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // none for a handshake
};

class DeviceImpl final : public Device {
public:
    DeviceImpl(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger);
    ~DeviceImpl() override;

    Status ipcSet(std::string_view text) override;
    Result<std::string> ipcGet() override;
    Status up() override;
    Status bindUpdate() override;
    void close() override;

    // The engine's clock; tests move it forward to reach the protocol's timers.
    Clock::time_point now() const { return Clock::now() + std::chrono::nanoseconds(skewNs_.load()); }
    void advanceClock(std::chrono::nanoseconds d) { skewNs_ += d.count(); }
    // Handshake messages per second above which we answer with cookies; tests lower it.
    void setHandshakeLoadLimit(unsigned perSecond) { loadLimit_ = perSecond; }
    // Receiver indices in use: one for each keypair and for a handshake of ours in flight.
    // Tests see old keys wiped through it.
    std::size_t indicesInUse() {
        std::lock_guard lock(indexMutex_);
        return indices_.size();
    }

    void startThreads();

    // One datagram from the UDP binding, decrypted in place; the receive threads call it.
    void onDatagram(std::span<std::uint8_t> datagram, const Endpoint& from);

private:
    friend struct IpcApply;

    // send path
    void onOutbound(std::span<const std::uint8_t> packet);
    void sendToPeer(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> packet);
    void sendKeepalive(const std::shared_ptr<Peer>& peer) { sendToPeer(peer, {}); }
    void sendStaged(const std::shared_ptr<Peer>& peer, std::vector<std::vector<std::uint8_t>> q);
    bool initiateLocked(const std::shared_ptr<Peer>& peer, bool retry);
    void armRetransmit(Peer& peer, Clock::time_point now);
    void onAuthenticatedSent(Peer& peer, Clock::time_point now);  // now: when the send began
    void sendDatagram(Peer& peer, const Endpoint& to, std::span<const std::uint8_t> datagram);

    // receive path
    void receiveLoop(Family family);
    void onInitiation(std::span<std::uint8_t> msg, const Endpoint& from);
    void onResponse(std::span<std::uint8_t> msg, const Endpoint& from);
    void onCookieReply(std::span<std::uint8_t> msg);
    void onTransport(std::span<std::uint8_t> msg, const Endpoint& from);
    bool underLoad();
    bool admitHandshakeMessage(std::span<const std::uint8_t> msg, const Endpoint& from);
    void onAuthenticatedReceived(Peer& peer);
    // Both with the peer's mutex held.
    void recordHandshakeMessage(Peer& peer, const Endpoint& from, std::size_t bytes,
                                Clock::time_point now);
    void recordHandshakeTime(Peer& peer);

    // keys and indices
    std::uint32_t registerIndex(const std::shared_ptr<Peer>& peer,
                                std::shared_ptr<Keypair> keypair);
    void setIndexKeypair(std::uint32_t index, std::shared_ptr<Keypair> keypair);
    void unregisterIndex(std::uint32_t index);
    void dropKeypair(std::shared_ptr<Keypair>& keypair);
    void wipePeerLocked(Peer& peer);
    void removePeerLocked(std::shared_ptr<Peer> peer);  // peersMutex_ held exclusively
    Identity identity() const;

    // timers
    void timerLoop();
    void tickPeer(const std::shared_ptr<Peer>& peer, Clock::time_point now);

    // sockets
    static constexpr int kBindFailed = -98;
    bool hasSockets() const { return running_; }
    std::optional<BindError> openSockets(std::uint16_t port);
    Error bindFailure(const char* what, std::uint16_t port, const BindError& err);
    void closeSockets();
    Error fail(int code, std::string message);

    std::shared_ptr<Tun> tun_;
    std::unique_ptr<Bind> bind_;
    Logger logger_;
    int mtu_;

    std::mutex configMutex_;  // set, get, up, rebind and close, one at a time
    bool up_ = false;
    bool closed_ = false;
    std::uint16_t listenPort_ = 0;  // as configured
    // As bound at the last open that succeeded; a failed open keeps it, so that a rebind can
    // open again the port that the system chose.
    std::uint16_t boundPort_ = 0;
    std::uint32_t fwmark_ = 0;
    std::vector<std::thread> receivers_;
    std::atomic<bool> running_{false};

    // Lock order: peersMutex_, a peer's mutex, identityMutex_, indexMutex_.
    mutable std::shared_mutex peersMutex_;
    std::map<Key, std::shared_ptr<Peer>> peers_;
    AllowedIps<Peer*> allowedIps_;

    mutable std::shared_mutex identityMutex_;
    Identity identity_;
    CookieChecker cookieChecker_;

    std::mutex indexMutex_;
    std::unordered_map<std::uint32_t, IndexEntry> indices_;

    std::thread timer_;
    std::mutex timerMutex_;
    std::condition_variable timerWake_;
    bool timerStop_ = false;

    std::atomic<std::int64_t> skewNs_{0};
    std::atomic<unsigned> loadLimit_;
    std::atomic<std::int64_t> loadWindow_{0};
    std::atomic<unsigned> loadCount_{0};
};

}  // namespace corvel::wg
