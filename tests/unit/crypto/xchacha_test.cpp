#include <gtest/gtest.h>

#include <string>

#include "corvel/platform/crypto/crypto.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::ByteVector;
using test::hex;
using test::text;
using test::unhex;
using test::unhexArray;

// draft-irtf-cfrg-xchacha-03, section 2.2.1.
TEST(HChaCha20, MatchesTheDraftVector) {
    Key key = unhexArray<KeySize>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto nonce = unhexArray<16>("000000090000004a0000000031415927");
    EXPECT_EQ(hex(hchacha20(key, nonce)),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
struct A31 {
    Key key = unhexArray<KeySize>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    std::array<std::uint8_t, XNonceSize> nonce =
        unhexArray<XNonceSize>("404142434445464748494a4b4c4d4e4f5051525354555657");
    ByteVector aad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    std::string sealed =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
};

TEST(XChaChaPoly, SealsAndOpensTheDraftVector) {
    A31 v;
    ByteVector sealed(v.plain.size() + TagSize);
    xaeadSeal(v.key, v.nonce, text(v.plain), v.aad, sealed);
    EXPECT_EQ(hex(sealed), v.sealed);

    ByteVector opened(v.plain.size());
    ASSERT_TRUE(xaeadOpen(v.key, v.nonce, sealed, v.aad, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), v.plain);
}

// Every nonce byte matters: the first 16 feed the subkey, the last 8 the inner nonce.
TEST(XChaChaPoly, RejectsAlteredNonceAadOrMessage) {
    A31 v;
    ByteVector good = unhex(v.sealed);
    ByteVector out(v.plain.size());
    for (std::size_t i : {0, 15, 16, 23}) {
        auto nonce = v.nonce;
        nonce[i] ^= 1;
        EXPECT_FALSE(xaeadOpen(v.key, nonce, good, v.aad, out)) << "nonce byte " << i;
    }
    ByteVector aad = v.aad;
    aad[0] ^= 1;
    EXPECT_FALSE(xaeadOpen(v.key, v.nonce, good, aad, out));
    ByteVector bad = good;
    bad.back() ^= 1;
    EXPECT_FALSE(xaeadOpen(v.key, v.nonce, bad, v.aad, out));
    EXPECT_FALSE(xaeadOpen(v.key, v.nonce, Bytes(good).first(TagSize - 1), v.aad, out));
}

}  // namespace
}  // namespace corvel::crypto
