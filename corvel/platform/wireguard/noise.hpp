// The Noise_IKpsk2 handshake messages: building and reading initiations and responses, and
// deriving the transport keys. mac1 and mac2 are the cookie layer's (cookie.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/wireguard/constants.hpp"

namespace corvel::wg {

using crypto::Hash;
using crypto::Key;
using crypto::SecretKey;
using Tai64n = std::array<std::uint8_t, 12>;

// The device's own static key pair.
struct Identity {
    SecretKey privateKey;
    Key publicKey{};
    bool present = false;
};

// What one side keeps between the first and second message of a handshake. It wipes itself
// when it goes, so that no way out of reading a message, a refusal included, leaves the
// chaining key or the hash behind.
struct HandshakeState {
    HandshakeState() = default;
    HandshakeState(const HandshakeState&) = default;
    HandshakeState& operator=(const HandshakeState&) = default;
    ~HandshakeState() { wipe(); }

    Hash chainingKey{};
    Hash hash{};
    SecretKey ephemeral;       // our ephemeral private key
    Key remoteEphemeral{};     // responder: the initiator's ephemeral
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;

    void wipe();
};

// The two transport keys of one side.
struct TransportKeys {
    SecretKey send;
    SecretKey receive;
};

// TAI64N label of a wall-clock time (nanoseconds coarsened to about 16 ms to hide timing).
Tai64n tai64n(std::chrono::system_clock::time_point t);

// Initiator: fills type, sender, ephemeral, static and timestamp of a 148-byte initiation.
// staticStatic is DH(our static, their static), computed once per peer.
void createInitiation(const Identity& self, const Key& peerPublic, const SecretKey& staticStatic,
                      const Tai64n& timestamp, std::uint32_t localIndex, HandshakeState& state,
                      std::span<std::uint8_t, kInitiationSize> out);

// Responder, first step: authenticates an initiation up to the initiator's static key and
// timestamp. The caller finds the peer by that key, checks the timestamp, then answers.
struct ReadInitiation {
    Key initiatorStatic{};
    Tai64n timestamp{};
    HandshakeState state;  // chaining key, hash, remote ephemeral, remote index
};
std::optional<ReadInitiation> readInitiation(const Identity& self,
                                             std::span<const std::uint8_t, kInitiationSize> msg);

// Responder, second step: fills type, sender, receiver, ephemeral and empty of a 92-byte
// response, and derives the responder's transport keys.
TransportKeys createResponse(const Key& peerPublic, const SecretKey& presharedKey,
                             std::uint32_t localIndex, HandshakeState& state,
                             std::span<std::uint8_t, kResponseSize> out);

// Initiator, second step: reads a response to `state` and derives the initiator's keys.
std::optional<TransportKeys> readResponse(const Identity& self, const SecretKey& presharedKey,
                                          HandshakeState& state,
                                          std::span<const std::uint8_t, kResponseSize> msg);

// Little-endian 32-bit fields of the messages.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t loadLe64(const std::uint8_t* p) {
    return std::uint64_t(loadLe32(p)) | std::uint64_t(loadLe32(p + 4)) << 32;
}
inline void storeLe64(std::uint8_t* p, std::uint64_t v) {
    storeLe32(p, static_cast<std::uint32_t>(v));
    storeLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace corvel::wg
