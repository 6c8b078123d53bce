#include <gtest/gtest.h>

#include "corvel/platform/crypto/crypto.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::hex;
using test::unhexArray;

SecretKey secret(std::string_view h) { return SecretKey(unhexArray<KeySize>(h)); }

struct ScalarMult {
    const char* name;
    const char* scalar;
    const char* u;
    const char* result;
};

// RFC 7748, section 5.2. The scalars are not clamped and the second u has its top bit set:
// both must be decoded as the RFC says.
const ScalarMult rfc7748[] = {
    {"first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    // u at or above p once its top bit is masked must be reduced, not refused (results from an
    // independent X25519 implementation).
    {"p + 2 with top bit", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "71cacba0b65daf53ddf9c21fb434bc58ee5cfa3954d1b642fc5155048f03466f"},
    {"2^255 - 1 with top bit", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "76b00406ce7e87774c0038dd8d89b188047977f8828ca1dcb8f98bb5d5d0cf48"},
};

TEST(X25519, MatchesTheRfcScalarMultiplicationVectorsAndReducesLargeU) {
    for (const auto& v : rfc7748) {
        auto shared = x25519(secret(v.scalar), unhexArray<KeySize>(v.u));
        ASSERT_TRUE(shared) << v.name;
        EXPECT_EQ(hex(shared->bytes()), v.result) << v.name;
    }
}

// RFC 7748, section 5.2: k and u start at 9; each step sets k = X25519(k, u), u = old k.
TEST(X25519, MatchesTheRfcIteratedVectors) {
    Key k{9}, u{9};
    for (int i = 1; i <= 1000; ++i) {
        auto next = x25519(SecretKey(k), u);
        ASSERT_TRUE(next);
        u = k;
        k = next->bytes();
        if (i == 1) EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
    EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748, section 6.1.
TEST(X25519, MatchesTheRfcDiffieHellmanExample) {
    SecretKey alice = secret("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    SecretKey bob = secret("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Key alicePublic = x25519Public(alice);
    Key bobPublic = x25519Public(bob);
    EXPECT_EQ(hex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

    const char* expected = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    auto fromAlice = x25519(alice, bobPublic);
    auto fromBob = x25519(bob, alicePublic);
    ASSERT_TRUE(fromAlice && fromBob);
    EXPECT_EQ(hex(fromAlice->bytes()), expected);
    EXPECT_EQ(hex(fromBob->bytes()), expected);
}

// Points of small order (and their non-reduced encodings) give all zeros with any private key.
TEST(X25519, RejectsLowOrderPublicKeys) {
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, that is 0
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, that is 1
    };
    SecretKey mine = x25519GeneratePrivate();
    for (const char* point : lowOrder) {
        EXPECT_FALSE(x25519(mine, unhexArray<KeySize>(point))) << point;
    }
}

TEST(X25519, GeneratedKeysAreClampedDistinctAndAgree) {
    SecretKey a = x25519GeneratePrivate();
    SecretKey b = x25519GeneratePrivate();
    for (const SecretKey* k : {&a, &b}) {
        EXPECT_EQ(k->bytes()[0] & 7, 0);
        EXPECT_EQ(k->bytes()[31] & 0xc0, 0x40);
    }
    EXPECT_NE(hex(a.bytes()), hex(b.bytes()));

    auto ab = x25519(a, x25519Public(b));
    auto ba = x25519(b, x25519Public(a));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(ab->bytes()), hex(ba->bytes()));
    EXPECT_FALSE(ab->isZero());
}

}  // namespace
}  // namespace corvel::crypto
