// The configuration text of the cross-platform interface: the set form, applied line by line,
// and the get form.
#include <charconv>
#include <string>

#include "corvel/platform/wireguard/device_impl.hpp"
#include "corvel/platform/wireguard/hex_key.hpp"
#include "corvel/platform/wireguard/quote.hpp"

namespace corvel::wg {
namespace {

constexpr std::size_t kMaxLine = 65535;

bool isZero(const Key& k) {
    std::uint8_t acc = 0;
    for (auto b : k) acc |= b;
    return acc == 0;
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

struct LineError {
    int code;
    std::string message;
};

}  // namespace

// One set operation: the state between lines, and the application of each line.
struct IpcApply {
    DeviceImpl& dev;
    std::shared_ptr<Peer> peer;  // the peer the lines apply to; none while on device keys
    bool inPeers = false;        // a public_key line was seen
    bool peerIsNew = false;
    bool skipPeer = false;       // update_only for an absent peer, or a removed one
    std::vector<std::shared_ptr<Peer>> keepaliveNow;

    static LineError invalid(std::string message) { return {-22, std::move(message)}; }

    std::optional<LineError> apply(std::string_view key, std::string_view value) {
        if (key == "public_key") return publicKey(value);
        return inPeers ? peerKey(key, value) : deviceKey(key, value);
    }

    std::optional<LineError> deviceKey(std::string_view key, std::string_view value) {
        if (key == "private_key") {
            Key k;
            // The value is a secret: the error names the key only.
            if (!parseHexKey(value, k)) return invalid("failed to set private_key: invalid key");
            setPrivateKey(k);
            crypto::wipe(k);
            return std::nullopt;
        }
        if (key == "listen_port") {
            std::uint16_t port = 0;
            if (!parseDecimal(value, port)) {
                return invalid("failed to parse listen_port " + quoteText(value));
            }
            return listenPort(port);
        }
        if (key == "fwmark") {
            std::uint32_t mark = 0;
            if (!parseDecimal(value, mark)) {
                return invalid("failed to parse fwmark " + quoteText(value));
            }
            dev.fwmark_ = mark;
            dev.bind_->setMark(mark);
            return std::nullopt;
        }
        if (key == "replace_peers") {
            if (value != "true") return invalid("invalid value for replace_peers: " + quoteText(value));
            std::unique_lock lock(dev.peersMutex_);
            while (!dev.peers_.empty()) dev.removePeerLocked(dev.peers_.begin()->second);
            return std::nullopt;
        }
        return invalid("invalid device key " + quoteText(key));
    }

    void setPrivateKey(const Key& k) {
        std::unique_lock lock(dev.peersMutex_);
        Identity next;
        if (!isZero(k)) {
            next.privateKey = SecretKey(k);
            next.publicKey = crypto::x25519Public(next.privateKey);
            next.present = true;
        }
        {
            std::shared_lock id(dev.identityMutex_);
            if (next.present == dev.identity_.present &&
                crypto::equal(next.privateKey.bytes(), dev.identity_.privateKey.bytes())) {
                return;  // unchanged: sessions stay
            }
        }
        // A peer with our own public key could never complete a handshake.
        if (next.present) {
            auto self = dev.peers_.find(next.publicKey);
            if (self != dev.peers_.end()) dev.removePeerLocked(self->second);
        }
        {
            std::unique_lock id(dev.identityMutex_);
            dev.identity_ = next;
        }
        dev.cookieChecker_.setPublicKey(next.publicKey);
        for (auto& [pub, p] : dev.peers_) {
            std::lock_guard pl(p->mutex);
            dev.wipePeerLocked(*p);
            computeStaticStatic(next, *p);
        }
    }

    static void computeStaticStatic(const Identity& self, Peer& p) {
        p.staticStaticValid = false;
        p.staticStatic = SecretKey{};
        if (!self.present) return;
        if (auto ss = crypto::x25519(self.privateKey, p.publicKey)) {
            p.staticStatic = *ss;
            p.staticStaticValid = true;
        }
    }

    // After a failed bind the device is up without sockets: any port named then binds anew,
    // the one it had before included.
    std::optional<LineError> listenPort(std::uint16_t port) {
        dev.listenPort_ = port;
        if (!dev.up_ || (dev.hasSockets() && port == dev.boundPort_)) return std::nullopt;
        dev.closeSockets();
        if (auto err = dev.openSockets(port)) {
            return LineError{DeviceImpl::kBindFailed,
                             "failed to set listen_port " + std::to_string(port) + ": " +
                                 err->message};
        }
        return std::nullopt;
    }

    std::optional<LineError> publicKey(std::string_view value) {
        Key k;
        if (!parseHexKey(value, k)) return invalid("failed to parse public_key " + quoteText(value));
        inPeers = true;
        skipPeer = false;
        peerIsNew = false;
        std::unique_lock lock(dev.peersMutex_);
        const Identity self = dev.identity();
        if (self.present && crypto::equal(self.publicKey, k)) {
            peer.reset();
            skipPeer = true;  // our own key: ignored
            return std::nullopt;
        }
        auto it = dev.peers_.find(k);
        if (it != dev.peers_.end()) {
            peer = it->second;
            return std::nullopt;
        }
        peer = std::make_shared<Peer>(k);
        computeStaticStatic(self, *peer);
        dev.peers_.emplace(k, peer);
        peerIsNew = true;
        return std::nullopt;
    }

    static std::optional<LineError> expectTrue(std::string_view key, std::string_view value) {
        if (value == "true") return std::nullopt;
        return invalid("invalid value for " + std::string(key) + ": " + quoteText(value));
    }

    void removeCurrentPeer() {
        std::unique_lock lock(dev.peersMutex_);
        if (peer && !peer->removed) dev.removePeerLocked(peer);
        peer.reset();
        skipPeer = true;
    }

    std::optional<LineError> peerKey(std::string_view key, std::string_view value) {
        if (key == "remove") {
            if (auto e = expectTrue(key, value)) return e;
            removeCurrentPeer();
            return std::nullopt;
        }
        if (key == "update_only") {
            if (auto e = expectTrue(key, value)) return e;
            if (peerIsNew) removeCurrentPeer();
            return std::nullopt;
        }
        if (key == "preshared_key") {
            Key k;
            if (!parseHexKey(value, k)) return invalid("failed to set preshared_key: invalid key");
            if (!skipPeer) {
                std::lock_guard pl(peer->mutex);
                peer->presharedKey = SecretKey(k);
            }
            crypto::wipe(k);
            return std::nullopt;
        }
        if (key == "endpoint") {
            auto e = parseEndpoint(value);
            if (!e) return invalid("failed to parse endpoint " + quoteText(value));
            if (!skipPeer) {
                std::lock_guard pl(peer->mutex);
                peer->endpoint = *e;
            }
            return std::nullopt;
        }
        if (key == "persistent_keepalive_interval") {
            std::uint16_t seconds = 0;
            if (!parseDecimal(value, seconds)) {
                return invalid("failed to parse persistent_keepalive_interval " + quoteText(value));
            }
            if (!skipPeer) {
                std::lock_guard pl(peer->mutex);
                const bool wasOff = peer->persistentKeepalive == 0;
                peer->persistentKeepalive = seconds;
                if (seconds == 0) peer->persistentAt.reset();
                if (wasOff && seconds > 0 && dev.up_) keepaliveNow.push_back(peer);
            }
            return std::nullopt;
        }
        if (key == "replace_allowed_ips") {
            if (auto e = expectTrue(key, value)) return e;
            if (!skipPeer) {
                std::unique_lock lock(dev.peersMutex_);
                dev.allowedIps_.removeOwner(peer.get());
            }
            return std::nullopt;
        }
        if (key == "allowed_ip") {
            auto p = net::parsePrefix(value);
            if (!p) return invalid("failed to parse allowed_ip " + quoteText(value));
            if (!skipPeer) {
                std::unique_lock lock(dev.peersMutex_);
                dev.allowedIps_.insert(*p, peer.get());
            }
            return std::nullopt;
        }
        if (key == "protocol_version") {
            if (value != "1") return invalid("invalid protocol_version " + quoteText(value));
            return std::nullopt;
        }
        return invalid("invalid peer key " + quoteText(key));
    }
};

Status DeviceImpl::ipcSet(std::string_view text) {
    std::lock_guard config(configMutex_);
    if (closed_) return fail(-5, "device is closed");
    IpcApply state{*this};
    std::optional<LineError> error;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(pos, stop - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.size() > kMaxLine) {
            error = LineError{-5, "failed to read input: line longer than 65535 bytes"};
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // an empty line ends the text
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = LineError{-71, "failed to parse line " + quoteText(line)};
            break;
        }
        if ((error = state.apply(line.substr(0, eq), line.substr(eq + 1)))) break;
    }
    for (auto& peer : state.keepaliveNow) sendKeepalive(peer);
    if (error) return fail(error->code, error->message);
    return {};
}

Result<std::string> DeviceImpl::ipcGet() {
    std::lock_guard config(configMutex_);
    std::string out;
    auto line = [&](std::string_view key, const std::string& value) {
        out.append(key).append("=").append(value).append("\n");
    };
    const Identity self = identity();
    if (self.present) line("private_key", hexKey(self.privateKey.bytes()));
    const std::uint16_t port = up_ && hasSockets() ? boundPort_ : listenPort_;
    if (port) line("listen_port", std::to_string(port));
    if (fwmark_) line("fwmark", std::to_string(fwmark_));

    std::shared_lock lock(peersMutex_);
    for (auto& [pub, peer] : peers_) {
        line("public_key", hexKey(pub));
        std::lock_guard pl(peer->mutex);
        line("preshared_key", hexKey(peer->presharedKey.bytes()));
        line("protocol_version", "1");
        if (peer->endpoint.valid) line("endpoint", formatEndpoint(peer->endpoint));
        line("last_handshake_time_sec", std::to_string(peer->lastHandshakeNs / 1000000000));
        line("last_handshake_time_nsec", std::to_string(peer->lastHandshakeNs % 1000000000));
        line("tx_bytes", std::to_string(peer->txBytes.load()));
        line("rx_bytes", std::to_string(peer->rxBytes.load()));
        line("persistent_keepalive_interval", std::to_string(peer->persistentKeepalive));
        for (const auto& p : allowedIps_.prefixesOf(peer.get())) line("allowed_ip", p.toString());
    }
    return out;
}

}  // namespace corvel::wg
