// The general forms under the fixed-size functions of crypto.hpp: BLAKE2s of any size that
// libgcrypt offers, and ChaCha20-Poly1305 with a caller's 12-byte nonce.
#pragma once

#include "corvel/platform/crypto/crypto.hpp"

namespace corvel::crypto {

constexpr std::size_t NonceSize = 12;
using Nonce = std::array<std::uint8_t, NonceSize>;

// BLAKE2s with a digest of out.size() bytes (16, 20, 28 or 32), keyed when key is not empty
// (at most 32 bytes). Other sizes throw std::invalid_argument.
void blake2sDigest(MutableBytes out, Bytes key, std::initializer_list<Bytes> parts);

// WireGuard's nonce for a counter: 4 zero bytes, then the counter little-endian.
Nonce counterNonce(std::uint64_t counter);

// ChaCha20-Poly1305 (RFC 8439) with any 96-bit nonce; the same buffer rules as Aead.
void chachaPolySeal(const Key& key, const Nonce& nonce, Bytes plain, Bytes aad, MutableBytes out);
bool chachaPolyOpen(const Key& key, const Nonce& nonce, Bytes sealed, Bytes aad, MutableBytes out);

}  // namespace corvel::crypto
