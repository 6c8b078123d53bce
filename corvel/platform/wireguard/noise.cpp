#include "corvel/platform/wireguard/noise.hpp"

#include <chrono>
#include <cstring>

namespace corvel::wg {
namespace {

using crypto::Bytes;

Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

// HASH(CONSTRUCTION) and HASH(HASH(CONSTRUCTION) || IDENTIFIER), the same for every handshake.
struct InitialChain {
    Hash chainingKey;
    Hash hash;
};
const InitialChain& initialChain() {
    static const InitialChain chain = [] {
        InitialChain c;
        c.chainingKey = crypto::blake2s({text(kConstruction)});
        c.hash = crypto::blake2s({c.chainingKey, text(kIdentifier)});
        return c;
    }();
    return chain;
}

void mixHash(Hash& h, Bytes data) { h = crypto::blake2s({h, data}); }

void mixKey(Hash& ck, Bytes input) {
    Hash next;
    crypto::kdf(ck, input, &next);
    ck = next;
    crypto::wipe(next);
}

// (ck, key) = KDF2(ck, input)
void mixKeyAndDerive(Hash& ck, Bytes input, Key& key) {
    Hash next, k;
    crypto::kdf(ck, input, &next, &k);
    ck = next;
    std::memcpy(key.data(), k.data(), key.size());
    crypto::wipe(next);
    crypto::wipe(k);
}

// (ck, t, key) = KDF3(ck, psk); h = HASH(h || t)
void mixPreshared(Hash& ck, Hash& h, const SecretKey& psk, Key& key) {
    Hash next, t, k;
    crypto::kdf(ck, psk.bytes(), &next, &t, &k);
    ck = next;
    mixHash(h, t);
    std::memcpy(key.data(), k.data(), key.size());
    crypto::wipe(next);
    crypto::wipe(t);
    crypto::wipe(k);
}

bool mixDh(Hash& ck, const SecretKey& priv, const Key& pub) {
    auto shared = crypto::x25519(priv, pub);
    if (!shared) return false;
    mixKey(ck, shared->bytes());
    return true;
}

bool mixDhAndDerive(Hash& ck, const SecretKey& priv, const Key& pub, Key& key) {
    auto shared = crypto::x25519(priv, pub);
    if (!shared) return false;
    mixKeyAndDerive(ck, shared->bytes(), key);
    return true;
}

void startChain(const Key& responderPublic, Hash& ck, Hash& h) {
    ck = initialChain().chainingKey;
    h = initialChain().hash;
    mixHash(h, responderPublic);
}

TransportKeys split(const Hash& ck, bool initiator) {
    Hash first, second;
    crypto::kdf(ck, {}, &first, &second);
    TransportKeys keys;
    std::memcpy(keys.send.bytes().data(), (initiator ? first : second).data(), 32);
    std::memcpy(keys.receive.bytes().data(), (initiator ? second : first).data(), 32);
    crypto::wipe(first);
    crypto::wipe(second);
    return keys;
}

struct WipedKey {
    Key k{};
    ~WipedKey() { crypto::wipe(k); }
};

}  // namespace

void HandshakeState::wipe() {
    crypto::wipe(chainingKey);
    crypto::wipe(hash);
    ephemeral = SecretKey{};
    crypto::wipe(remoteEphemeral);
    localIndex = remoteIndex = 0;
}

Tai64n tai64n(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto now = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    const std::uint64_t seconds = 0x400000000000000aull + static_cast<std::uint64_t>(now / 1000000000);
    // Round the nanoseconds down to about 16 ms so the label does not reveal exact timing.
    const std::uint32_t nanos = static_cast<std::uint32_t>(now % 1000000000) & ~0xffffffu;
    Tai64n t{};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return t;
}

void createInitiation(const Identity& self, const Key& peerPublic, const SecretKey& staticStatic,
                      const Tai64n& timestamp, std::uint32_t localIndex, HandshakeState& state,
                      std::span<std::uint8_t, kInitiationSize> out) {
    std::memset(out.data(), 0, out.size());
    out[0] = kTypeInitiation;
    storeLe32(&out[4], localIndex);
    state.localIndex = localIndex;
    startChain(peerPublic, state.chainingKey, state.hash);

    state.ephemeral = crypto::x25519GeneratePrivate();
    const Key ephemeralPublic = crypto::x25519Public(state.ephemeral);
    std::memcpy(&out[8], ephemeralPublic.data(), 32);
    mixKey(state.chainingKey, ephemeralPublic);
    mixHash(state.hash, ephemeralPublic);

    WipedKey key;
    // A peer key of low order gives no shared secret; the message then carries garbage the
    // responder cannot open, which is all such a peer deserves.
    mixDhAndDerive(state.chainingKey, state.ephemeral, peerPublic, key.k);
    crypto::aeadSeal(key.k, 0, self.publicKey, state.hash, out.subspan(40, 48));
    mixHash(state.hash, out.subspan(40, 48));

    mixKeyAndDerive(state.chainingKey, staticStatic.bytes(), key.k);
    crypto::aeadSeal(key.k, 0, timestamp, state.hash, out.subspan(88, 28));
    mixHash(state.hash, out.subspan(88, 28));
}

std::optional<ReadInitiation> readInitiation(const Identity& self,
                                             std::span<const std::uint8_t, kInitiationSize> msg) {
    if (!self.present) return std::nullopt;
    ReadInitiation r;
    HandshakeState& s = r.state;
    s.remoteIndex = loadLe32(&msg[4]);
    std::memcpy(s.remoteEphemeral.data(), &msg[8], 32);
    startChain(self.publicKey, s.chainingKey, s.hash);
    mixKey(s.chainingKey, s.remoteEphemeral);
    mixHash(s.hash, s.remoteEphemeral);

    WipedKey key;
    if (!mixDhAndDerive(s.chainingKey, self.privateKey, s.remoteEphemeral, key.k)) {
        return std::nullopt;
    }
    if (!crypto::aeadOpen(key.k, 0, msg.subspan(40, 48), s.hash, r.initiatorStatic)) {
        return std::nullopt;
    }
    mixHash(s.hash, msg.subspan(40, 48));

    if (!mixDhAndDerive(s.chainingKey, self.privateKey, r.initiatorStatic, key.k)) {
        return std::nullopt;
    }
    if (!crypto::aeadOpen(key.k, 0, msg.subspan(88, 28), s.hash, r.timestamp)) {
        return std::nullopt;
    }
    mixHash(s.hash, msg.subspan(88, 28));
    return r;
}

TransportKeys createResponse(const Key& peerPublic, const SecretKey& presharedKey,
                             std::uint32_t localIndex, HandshakeState& s,
                             std::span<std::uint8_t, kResponseSize> out) {
    std::memset(out.data(), 0, out.size());
    out[0] = kTypeResponse;
    storeLe32(&out[4], localIndex);
    storeLe32(&out[8], s.remoteIndex);
    s.localIndex = localIndex;

    s.ephemeral = crypto::x25519GeneratePrivate();
    const Key ephemeralPublic = crypto::x25519Public(s.ephemeral);
    std::memcpy(&out[12], ephemeralPublic.data(), 32);
    mixKey(s.chainingKey, ephemeralPublic);
    mixHash(s.hash, ephemeralPublic);
    mixDh(s.chainingKey, s.ephemeral, s.remoteEphemeral);
    mixDh(s.chainingKey, s.ephemeral, peerPublic);

    WipedKey key;
    mixPreshared(s.chainingKey, s.hash, presharedKey, key.k);
    crypto::aeadSeal(key.k, 0, {}, s.hash, out.subspan(44, 16));
    mixHash(s.hash, out.subspan(44, 16));

    TransportKeys keys = split(s.chainingKey, false);
    s.wipe();
    return keys;
}

std::optional<TransportKeys> readResponse(const Identity& self, const SecretKey& presharedKey,
                                          HandshakeState& state,
                                          std::span<const std::uint8_t, kResponseSize> msg) {
    // Work on a copy, so a forged response leaves the handshake in progress untouched; the
    // copy wipes itself on every way out.
    HandshakeState s = state;
    Key responderEphemeral;
    std::memcpy(responderEphemeral.data(), &msg[12], 32);
    mixKey(s.chainingKey, responderEphemeral);
    mixHash(s.hash, responderEphemeral);
    if (!mixDh(s.chainingKey, s.ephemeral, responderEphemeral)) return std::nullopt;
    if (!mixDh(s.chainingKey, self.privateKey, responderEphemeral)) return std::nullopt;

    WipedKey key;
    mixPreshared(s.chainingKey, s.hash, presharedKey, key.k);
    std::array<std::uint8_t, 0> empty{};
    if (!crypto::aeadOpen(key.k, 0, msg.subspan(44, 16), s.hash, empty)) return std::nullopt;
    TransportKeys keys = split(s.chainingKey, true);
    state.wipe();
    return keys;
}

}  // namespace corvel::wg
