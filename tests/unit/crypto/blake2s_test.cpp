#include <gtest/gtest.h>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/primitives.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::ByteVector;
using test::hex;
using test::text;

ByteVector counting(std::size_t n) {
    ByteVector out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

TEST(Blake2s, MatchesPublishedUnkeyedDigests) {
    // RFC 7693, appendix B, and the reference implementation's empty message.
    EXPECT_EQ(hex(blake2s({text("abc")})),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    EXPECT_EQ(hex(blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// The BLAKE2 reference KAT for keyed BLAKE2s-256: key 00..1f, message 00..(n-1). The lengths
// around one 64-byte block are where buffering goes wrong.
TEST(Blake2s, MatchesTheReferenceKeyedKat) {
    struct Case {
        std::size_t length;
        const char* digest;
    };
    const Case cases[] = {
        {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
        {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
        {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
        {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
        {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
        {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
    };
    ByteVector key = counting(32);
    for (const Case& c : cases) {
        ByteVector message = counting(c.length);
        Hash out;
        blake2sDigest(out, key, {message});
        EXPECT_EQ(hex(out), c.digest) << "length " << c.length;
    }
}

// RFC 7693, appendix E: one digest over plain and keyed digests of every size and several
// message lengths. The 16-byte keyed digests go through mac16 and the plain 32-byte ones
// through blake2s, so the published result checks the functions the protocol uses.
TEST(Blake2s, PassesTheRfcSelfTest) {
    auto sequence = [](std::size_t n, std::uint32_t seed) {
        std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
        ByteVector out(n);
        for (auto& byte : out) {
            std::uint32_t t = a + b;
            a = b;
            b = t;
            byte = static_cast<std::uint8_t>(t >> 24);
        }
        return out;
    };
    auto digest = [](std::size_t size, Bytes key, Bytes message) {
        ByteVector out(size);
        if (size == 16 && !key.empty()) {
            Mac m = mac16(key, {message});
            std::copy(m.begin(), m.end(), out.begin());
        } else if (size == 32 && key.empty()) {
            Hash h = blake2s({message});
            std::copy(h.begin(), h.end(), out.begin());
        } else {
            blake2sDigest(out, key, {message});
        }
        return out;
    };

    ByteVector all;
    for (std::size_t size : {16, 20, 28, 32}) {
        for (std::size_t length : {0, 3, 64, 65, 255, 1024}) {
            ByteVector message = sequence(length, static_cast<std::uint32_t>(length));
            ByteVector plain = digest(size, {}, message);
            ByteVector key = sequence(size, static_cast<std::uint32_t>(size));
            ByteVector keyed = digest(size, key, message);
            all.insert(all.end(), plain.begin(), plain.end());
            all.insert(all.end(), keyed.begin(), keyed.end());
        }
    }
    EXPECT_EQ(hex(blake2s({all})), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, PartsHashAsTheirConcatenation) {
    ByteVector message = counting(200);
    Hash whole = blake2s({message});
    Bytes m(message);
    for (std::size_t cut : {0, 1, 63, 64, 65, 199, 200}) {
        EXPECT_EQ(hex(blake2s({m.first(cut), m.subspan(cut)})), hex(whole)) << "cut at " << cut;
    }
    ByteVector key = counting(32);
    EXPECT_EQ(hex(mac16(key, {m.first(70), m.subspan(70, 10), m.subspan(80)})),
              hex(mac16(key, {m})));
}

// Cross-checked with an independent BLAKE2 implementation.
TEST(Blake2s, Mac16UsesTheKeyWithA16ByteDigest) {
    EXPECT_EQ(hex(mac16(counting(32), {text("abc")})), "61ba5f165c194692e09d12520cc4c74a");
    EXPECT_EQ(hex(mac16(counting(16), {text("abc")})), "75296c2d2c0f51210b383f386bc8b1ff");
    EXPECT_EQ(hex(mac16({}, {text("abc")})), "aa4938119b1dc7b87cbad0ffd200d0ae");
}

TEST(Blake2s, RefusesSizesAndKeysItCannotDo) {
    ByteVector wrongSize(24), out(32), longKey(33);
    EXPECT_THROW(blake2sDigest(wrongSize, {}, {}), std::invalid_argument);
    EXPECT_THROW(blake2sDigest(out, longKey, {}), std::invalid_argument);
    EXPECT_THROW(mac16(longKey, {}), std::invalid_argument);
}

}  // namespace
}  // namespace corvel::crypto
