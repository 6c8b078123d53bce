// Thin wrappers over libgcrypt for the primitives of WireGuard's protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace corvel::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

constexpr std::size_t KeySize = 32;
constexpr std::size_t HashSize = 32;
constexpr std::size_t MacSize = 16;
constexpr std::size_t TagSize = 16;
constexpr std::size_t XNonceSize = 24;

using Key = std::array<std::uint8_t, KeySize>;
using Hash = std::array<std::uint8_t, HashSize>;
using Mac = std::array<std::uint8_t, MacSize>;

// Initialises libgcrypt once per process; every function below calls it.
void initialize();

// Zeroes memory in a way the compiler cannot drop.
void wipe(MutableBytes bytes);

// Compares in time that does not depend on where the inputs differ.
bool equal(Bytes a, Bytes b);

void randomBytes(MutableBytes out);

// A 32-byte secret that is wiped when its holder is destroyed.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(const Key& k) : key_(k) {}
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey() { wipe(key_); }

    const Key& bytes() const { return key_; }
    Key& bytes() { return key_; }
    bool isZero() const;

private:
    Key key_{};
};

// X25519 (RFC 7748).
SecretKey x25519GeneratePrivate();              // random, clamped
Key x25519Public(const SecretKey& privateKey);
// The shared secret; none when the result is all zeros (a low-order public key).
std::optional<SecretKey> x25519(const SecretKey& privateKey, const Key& publicKey);

// BLAKE2s-256 of the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte result (WireGuard's MAC).
Mac mac16(Bytes key, std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// WireGuard's HKDF: 1 to 3 outputs of 32 bytes each from a chaining key and input.
void kdf(Bytes chainingKey, Bytes input, Hash* out1, Hash* out2 = nullptr, Hash* out3 = nullptr);

// ChaCha20-Poly1305 (RFC 8439) with WireGuard's nonce: 4 zero bytes, then the counter as
// 64 bits little-endian. One object keeps its libgcrypt handle open for the hot path; it is
// not safe for concurrent use.
class Aead {
public:
    explicit Aead(const Key& key);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // out holds plain.size() + TagSize bytes; may alias or overlap plain.
    void seal(std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out);
    // out holds sealed.size() - TagSize bytes; may alias or overlap sealed. False when the tag
    // fails or sealed is shorter than a tag; out's first sealed.size() - TagSize bytes are
    // then zeroed, so no unauthenticated plaintext escapes (and an aliased sealed is lost).
    // An output too small is a programming error: std::invalid_argument.
    bool open(std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;  // a libgcrypt cipher handle
};

// One-shot forms, for handshake messages.
void aeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out);
bool aeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out);

// HChaCha20 (the XChaCha20 draft): a subkey from a key and 16 nonce bytes.
Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce);
// XChaCha20-Poly1305: HChaCha20 subkey, then ChaCha20-Poly1305 with the nonce's last 8 bytes.
void xaeadSeal(const Key& key, std::span<const std::uint8_t, XNonceSize> nonce, Bytes plain,
               Bytes aad, MutableBytes out);
bool xaeadOpen(const Key& key, std::span<const std::uint8_t, XNonceSize> nonce, Bytes sealed,
               Bytes aad, MutableBytes out);

}  // namespace corvel::crypto
