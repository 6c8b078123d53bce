// X25519 through libgcrypt's Curve25519 point multiplication, which decodes scalars and
// u-coordinates as RFC 7748 does (clamping, top bit of u masked).
#include <gcrypt.h>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/gcrypt_check.hpp"

namespace corvel::crypto {

namespace {

void clamp(Key& k) {
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

}  // namespace

SecretKey x25519GeneratePrivate() {
    SecretKey key;
    randomBytes(key.bytes());
    clamp(key.bytes());
    return key;
}

Key x25519Public(const SecretKey& privateKey) {
    initialize();
    Key pub{};
    // No point: the base point.
    check(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), privateKey.bytes().data(), nullptr),
          "X25519 public key");
    return pub;
}

std::optional<SecretKey> x25519(const SecretKey& privateKey, const Key& publicKey) {
    initialize();
    SecretKey shared;
    if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.bytes().data(), privateKey.bytes().data(),
                           publicKey.data())) {
        return std::nullopt;  // a public key that libgcrypt refuses is a peer's fault
    }
    // A low-order public key gives all zeros whatever our key is: nothing secret is agreed.
    if (shared.isZero()) return std::nullopt;
    return shared;
}

}  // namespace corvel::crypto
