#include <gtest/gtest.h>

#include "corvel/platform/crypto/crypto.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::ByteVector;
using test::hex;
using test::text;

ByteVector counting(std::size_t n, std::uint8_t from = 0) {
    ByteVector out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

// HMAC written out from its definition over BLAKE2s-256 with a 64-byte block.
Hash plainHmac(Bytes key, Bytes message) {
    ByteVector block(64, 0);
    if (key.size() > 64) {
        Hash h = blake2s({key});
        std::copy(h.begin(), h.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    ByteVector inner(block), outer(block);
    for (auto& b : inner) b ^= 0x36;
    for (auto& b : outer) b ^= 0x5c;
    Hash innerHash = blake2s({inner, message});
    return blake2s({outer, innerHash});
}

// Expected values from an independent HMAC and BLAKE2s implementation; the key lengths cover
// an empty key, the protocol's 32 bytes, exactly one block and keys that must be hashed first.
TEST(Hmac, MatchesAnIndependentImplementation) {
    struct Case {
        std::size_t keyLength;
        const char* mac;
    };
    const Case cases[] = {
        {0, "20b0e40c5b35077afd94ff2166d15729e2e8f3101f9cd2e60f8231d2b18fa96f"},
        {16, "d94db33b106a59e805266769547a1f8ca47a679c68bb25e46726040f3bfcaa68"},
        {32, "14229dde9cdbd4dd31b1a703ac36832ecc9177e0ba0d4632568515aaec7e401f"},
        {64, "e0f1d72f3389eadfd29db139100d98b0b6126b1563e3c562381ddb4e862879be"},
        {65, "ea0d0846f56d68774e42489010de743cc99b99459639cc2018e2a6385178b72d"},
        {100, "b9486b93aa95b3de8200626125aa8c75c06f047df03ad64a4f9d0b9d7531bd6d"},
    };
    Bytes message = text("what do ya want for nothing?");
    for (const Case& c : cases) {
        ByteVector key = counting(c.keyLength);
        EXPECT_EQ(hex(hmac(key, {message})), c.mac) << "key length " << c.keyLength;
        EXPECT_EQ(hex(plainHmac(key, message)), c.mac) << "key length " << c.keyLength;
        EXPECT_EQ(hex(hmac(key, {message.first(5), message.subspan(5)})), c.mac);
    }
}

// τ0 = HMAC(ck, input), τ1 = HMAC(τ0, 0x1), τi = HMAC(τ0, τ(i-1) || i).
TEST(Kdf, OutputsFollowTheChainOfHmacs) {
    ByteVector chainingKey = counting(32), input = counting(32, 0x20);
    const char* expected[] = {
        "6a96444e20e8d4c1cee974416acae1c10b3c92886010e54ed94dafb2c3b80ea0",
        "57af120b0de7acbe7907ec149c5ae870a2dbb74232b65777ba4123f1f7f888f5",
        "0926c7caabb6e8d73beda759e6f4f0d324ce5b5000bcf8cd784b26db3049faa9",
    };

    Hash t0 = plainHmac(chainingKey, input);
    const std::uint8_t one = 1, two = 2, three = 3;
    Hash t1 = plainHmac(t0, Bytes(&one, 1));
    ByteVector t1two(t1.begin(), t1.end());
    t1two.push_back(two);
    Hash t2 = plainHmac(t0, t1two);
    ByteVector t2three(t2.begin(), t2.end());
    t2three.push_back(three);
    Hash t3 = plainHmac(t0, t2three);
    EXPECT_EQ(hex(t1), expected[0]);
    EXPECT_EQ(hex(t2), expected[1]);
    EXPECT_EQ(hex(t3), expected[2]);

    Hash a1, b1, b2, c1, c2, c3;
    kdf(chainingKey, input, &a1);
    kdf(chainingKey, input, &b1, &b2);
    kdf(chainingKey, input, &c1, &c2, &c3);
    for (const Hash* h : {&a1, &b1, &c1}) EXPECT_EQ(hex(*h), expected[0]);
    for (const Hash* h : {&b2, &c2}) EXPECT_EQ(hex(*h), expected[1]);
    EXPECT_EQ(hex(c3), expected[2]);
}

// The handshake derives the next chaining key from the current one in place.
TEST(Kdf, OutputsMayOverwriteItsInputs) {
    Hash chainingKey, input;
    std::copy_n(counting(32).begin(), 32, chainingKey.begin());
    std::copy_n(counting(32, 0x20).begin(), 32, input.begin());
    Hash expected1, expected2;
    kdf(chainingKey, input, &expected1, &expected2);

    Hash ck = chainingKey, in = input;
    kdf(ck, in, &ck, &in);
    EXPECT_EQ(hex(ck), hex(expected1));
    EXPECT_EQ(hex(in), hex(expected2));
}

TEST(Kdf, RefusesAMissingFirstOutput) {
    Hash second;
    EXPECT_THROW(kdf({}, {}, nullptr, &second), std::invalid_argument);
}

}  // namespace
}  // namespace corvel::crypto
