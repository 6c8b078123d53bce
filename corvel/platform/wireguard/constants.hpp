// The protocol's fixed values: message layouts, limits and timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvel::wg {

using namespace std::chrono_literals;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeTransport = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = 32;  // header and an empty sealed payload
inline constexpr std::size_t kPaddingMultiple = 16;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr auto kRekeyTimeoutJitterMax = std::chrono::milliseconds(334);
// Retries of one handshake before it is given up: REKEY_ATTEMPT_TIME / REKEY_TIMEOUT.
inline constexpr int kMaxHandshakeAttempts = 18;

// The largest UDP payload we receive, and the largest IP packet we carry.
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxPacket = kMaxDatagram - kTransportMinSize;
// Packets held per peer while its handshake runs.
inline constexpr std::size_t kStagedPackets = 128;

}  // namespace corvel::wg
