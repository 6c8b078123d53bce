#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

#include "corvel/platform/crypto/crypto.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::ByteVector;
using test::unhex;

TEST(Equal, ComparesContentAndLength) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"", "", true},
        {"00", "00", true},
        {"0102030405", "0102030405", true},
        {"0102030405", "8102030405", false},  // first byte
        {"0102030405", "0102030485", false},  // last byte
        {"0102030405", "01020304", false},    // a prefix
        {"", "00", false},
    };
    for (const Case& c : cases) {
        ByteVector a = unhex(c.a), b = unhex(c.b);
        EXPECT_EQ(equal(a, b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(equal(b, a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(SecretKey, IsZeroOnlyWhenEveryByteIs) {
    EXPECT_TRUE(SecretKey().isZero());
    for (std::size_t i : {0, 17, 31}) {
        Key k{};
        k[i] = 0x80;
        EXPECT_FALSE(SecretKey(k).isZero()) << "byte " << i;
    }
}

// A key's bytes must be gone once its holder is destroyed, though nothing reads them after:
// a wipe that the compiler is free to drop would leave them in place.
TEST(SecretKey, DestructionWipesTheKey) {
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    Key k;
    k.fill(0x5a);
    auto* key = new (storage) SecretKey(k);
    key->~SecretKey();
    for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

TEST(Wipe, ZeroesExactlyTheGivenBytes) {
    ByteVector buffer(10, 0xff);
    wipe(MutableBytes(buffer).subspan(2, 6));
    EXPECT_EQ(test::hex(buffer), "ffff000000000000ffff");
    wipe({});
}

// The first calls may come from several engine threads at once.
TEST(Initialize, IsSafeFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<Key> publics(8);
    for (std::size_t i = 0; i < publics.size(); ++i) {
        threads.emplace_back([&publics, i] {
            initialize();
            publics[i] = x25519Public(x25519GeneratePrivate());
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 1; i < publics.size(); ++i) EXPECT_NE(publics[i], publics[0]);
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    // 64 random bytes are all zero, or equal to a second draw, with negligible chance.
    ByteVector a(64, 0), b(64, 0);
    randomBytes(a);
    randomBytes(b);
    EXPECT_NE(a, ByteVector(64, 0));
    EXPECT_NE(a, b);
    EXPECT_NE(a[63] | a[62] | a[61] | a[60], 0);
}

}  // namespace
}  // namespace corvel::crypto
