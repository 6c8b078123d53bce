#include <gtest/gtest.h>

#include <string>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/primitives.hpp"
#include "tests/unit/crypto/hex.hpp"

namespace corvel::crypto {
namespace {

using test::ByteVector;
using test::hex;
using test::text;
using test::unhex;
using test::unhexArray;

const std::string sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// RFC 8439, section 2.8.2. Its nonce is not of WireGuard's form, so it goes through the general
// 96-bit nonce.
TEST(ChaChaPoly, MatchesTheRfcAeadExample) {
    Key key = unhexArray<KeySize>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Nonce nonce = unhexArray<NonceSize>("070000004041424344454647");
    ByteVector aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";

    ByteVector sealed(sunscreen.size() + TagSize);
    chachaPolySeal(key, nonce, text(sunscreen), aad, sealed);
    EXPECT_EQ(hex(sealed), expected);

    ByteVector opened(sunscreen.size());
    ASSERT_TRUE(chachaPolyOpen(key, nonce, sealed, aad, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), sunscreen);
}

// RFC 8439, appendix A.5: its nonce 00000000 0102030405060708 is WireGuard's nonce for the
// counter 0x0807060504030201.
struct A5 {
    Key key = unhexArray<KeySize>("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    std::uint64_t counter = 0x0807060504030201;
    ByteVector aad = unhex("f33388860000000000004e91");
    ByteVector sealed = unhex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
        "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
        "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
        "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
        "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
        "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");
    std::string plain =
        "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
        "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
        "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
        "progress./\xe2\x80\x9d";
};

TEST(Aead, OpensAndSealsTheRfcVectorWithWireGuardsNonce) {
    A5 v;
    ASSERT_EQ(v.plain.size() + TagSize, v.sealed.size());
    Aead aead(v.key);
    ByteVector opened(v.plain.size());
    ASSERT_TRUE(aead.open(v.counter, v.sealed, v.aad, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), v.plain);

    ByteVector sealed(v.sealed.size());
    aead.seal(v.counter, text(v.plain), v.aad, sealed);
    EXPECT_EQ(hex(sealed), hex(v.sealed));

    ByteVector oneShot(v.sealed.size());
    aeadSeal(v.key, v.counter, text(v.plain), v.aad, oneShot);
    EXPECT_EQ(hex(oneShot), hex(v.sealed));
    ASSERT_TRUE(aeadOpen(v.key, v.counter, v.sealed, v.aad, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), v.plain);
}

TEST(Aead, RejectsEveryAlteredMessageAndReleasesNoPlaintext) {
    A5 v;
    struct Case {
        const char* name;
        void (*alter)(A5&);
    };
    const Case cases[] = {
        {"first ciphertext byte", [](A5& a) { a.sealed[0] ^= 1; }},
        {"last ciphertext byte", [](A5& a) { a.sealed[a.sealed.size() - TagSize - 1] ^= 0x80; }},
        {"tag", [](A5& a) { a.sealed.back() ^= 1; }},
        {"aad", [](A5& a) { a.aad[3] ^= 1; }},
        {"no aad", [](A5& a) { a.aad.clear(); }},
        {"counter", [](A5& a) { a.counter += 1; }},
        {"key", [](A5& a) { a.key[31] ^= 1; }},
        {"one byte cut", [](A5& a) { a.sealed.pop_back(); }},
        {"shorter than a tag", [](A5& a) { a.sealed.resize(TagSize - 1); }},
        {"empty", [](A5& a) { a.sealed.clear(); }},
    };
    for (const Case& c : cases) {
        A5 bad;
        c.alter(bad);
        ByteVector out(v.plain.size(), 0xAA);
        Aead aead(bad.key);
        EXPECT_FALSE(aead.open(bad.counter, bad.sealed, bad.aad, out)) << c.name;
        EXPECT_FALSE(aeadOpen(bad.key, bad.counter, bad.sealed, bad.aad, out)) << c.name;
        std::size_t written = bad.sealed.size() < TagSize ? 0 : bad.sealed.size() - TagSize;
        for (std::size_t i = 0; i < written; ++i) {
            ASSERT_EQ(out[i], 0) << c.name << ": plaintext left at " << i;
        }
    }
}

// One handle carries many messages: each must come out as if sealed alone, whatever came before
// (a state left over from the previous message would break every packet after the first).
TEST(Aead, OneHandleSealsManyMessagesIndependently) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    Aead aead(key);
    ByteVector payload(1500);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    Bytes all(payload);
    std::uint64_t counter = 0;
    for (std::size_t length : {0, 1, 15, 16, 63, 64, 65, 1420, 1, 0, 1500}) {
        Bytes plain = all.first(length);
        Bytes aad = all.subspan(1000, length % 40);
        ByteVector viaHandle(length + TagSize), alone(length + TagSize), back(length);
        aead.seal(counter, plain, aad, viaHandle);
        aeadSeal(key, counter, plain, aad, alone);
        EXPECT_EQ(hex(viaHandle), hex(alone)) << "length " << length;
        ASSERT_TRUE(aead.open(counter, viaHandle, aad, back)) << "length " << length;
        EXPECT_EQ(hex(back), hex(plain));
        counter = counter * 3 + 0x0102030405060708;  // the whole counter goes into the nonce
    }
}

TEST(Aead, KeepaliveIsATagAlone) {
    Key key{1};
    Aead aead(key);
    Mac tag;
    aead.seal(5, {}, {}, tag);
    EXPECT_TRUE(aead.open(5, tag, {}, {}));
    EXPECT_FALSE(aead.open(6, tag, {}, {}));
}

// The data path seals and opens inside the packet buffer itself.
TEST(Aead, WorksInPlaceAndAcrossOverlappingBuffers) {
    A5 v;
    Aead aead(v.key);
    const std::size_t n = v.plain.size();

    for (std::ptrdiff_t shift : {0, 16, -16, 3, -3}) {
        ByteVector buffer(n + TagSize + 64, 0);
        std::uint8_t* base = buffer.data() + 32;
        std::copy(v.plain.begin(), v.plain.end(), base);
        aead.seal(v.counter, Bytes(base, n), v.aad, MutableBytes(base + shift, n + TagSize));
        EXPECT_EQ(hex(Bytes(base + shift, n + TagSize)), hex(v.sealed)) << "shift " << shift;

        std::copy(v.sealed.begin(), v.sealed.end(), base);
        ASSERT_TRUE(aead.open(v.counter, Bytes(base, n + TagSize), v.aad, MutableBytes(base + shift, n)))
            << "shift " << shift;
        EXPECT_EQ(std::string(base + shift, base + shift + n), v.plain) << "shift " << shift;
    }
}

TEST(Aead, RefusesOutputsTooSmall) {
    A5 v;
    Aead aead(v.key);
    ByteVector small(v.plain.size() + TagSize - 1);
    EXPECT_THROW(aead.seal(v.counter, text(v.plain), v.aad, small), std::invalid_argument);
    ByteVector smallOpen(v.plain.size() - 1);
    EXPECT_THROW(aead.open(v.counter, v.sealed, v.aad, smallOpen), std::invalid_argument);
}

TEST(Aead, CounterNonceIsFourZerosThenLittleEndianCounter) {
    EXPECT_EQ(hex(counterNonce(0)), "000000000000000000000000");
    EXPECT_EQ(hex(counterNonce(0x0807060504030201)), "000000000102030405060708");
    EXPECT_EQ(hex(counterNonce(~std::uint64_t{0})), "00000000ffffffffffffffff");
}

}  // namespace
}  // namespace corvel::crypto
