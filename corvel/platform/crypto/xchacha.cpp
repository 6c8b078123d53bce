// HChaCha20 and XChaCha20-Poly1305 (the XChaCha draft): libgcrypt has neither, so the subkey
// is derived here and the message goes through libgcrypt's ChaCha20-Poly1305.
#include <cstring>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/primitives.hpp"

namespace corvel::crypto {

namespace {

using State = std::array<std::uint32_t, 16>;

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(State& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The subkey's nonce: 4 zero bytes, then the last 8 bytes of the extended nonce.
Nonce tailNonce(std::span<const std::uint8_t, XNonceSize> nonce) {
    Nonce tail{};
    std::memcpy(tail.data() + 4, nonce.data() + 16, 8);
    return tail;
}

// Writes straight into the caller's key, so that no copy of the subkey is left behind.
void deriveSubkey(const Key& key, std::span<const std::uint8_t, 16> nonce, Key& subkey) {
    // "expand 32-byte k", the key, then the 16 nonce bytes in place of counter and nonce.
    State s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) s[12 + i] = load32(nonce.data() + 4 * i);
    for (int round = 0; round < 10; ++round) {
        quarterRound(s, 0, 4, 8, 12);
        quarterRound(s, 1, 5, 9, 13);
        quarterRound(s, 2, 6, 10, 14);
        quarterRound(s, 3, 7, 11, 15);
        quarterRound(s, 0, 5, 10, 15);
        quarterRound(s, 1, 6, 11, 12);
        quarterRound(s, 2, 7, 8, 13);
        quarterRound(s, 3, 4, 9, 14);
    }
    // Unlike a ChaCha20 block, the input is not added back: the first and last rows are the key.
    for (int i = 0; i < 4; ++i) store32(subkey.data() + 4 * i, s[i]);
    for (int i = 0; i < 4; ++i) store32(subkey.data() + 16 + 4 * i, s[12 + i]);
    wipe(MutableBytes(reinterpret_cast<std::uint8_t*>(s.data()), sizeof s));
}

}  // namespace

Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce) {
    Key subkey;
    deriveSubkey(key, nonce, subkey);
    return subkey;
}

void xaeadSeal(const Key& key, std::span<const std::uint8_t, XNonceSize> nonce, Bytes plain,
               Bytes aad, MutableBytes out) {
    SecretKey subkey;
    deriveSubkey(key, nonce.first<16>(), subkey.bytes());
    chachaPolySeal(subkey.bytes(), tailNonce(nonce), plain, aad, out);
}

bool xaeadOpen(const Key& key, std::span<const std::uint8_t, XNonceSize> nonce, Bytes sealed,
               Bytes aad, MutableBytes out) {
    SecretKey subkey;
    deriveSubkey(key, nonce.first<16>(), subkey.bytes());
    return chachaPolyOpen(subkey.bytes(), tailNonce(nonce), sealed, aad, out);
}

}  // namespace corvel::crypto
