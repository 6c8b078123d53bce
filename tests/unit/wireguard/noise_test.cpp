// The handshake messages and the cookie layer on their own: both roles agree on keys, and
// any changed byte, wrong key or wrong source is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>

#include "corvel/platform/wireguard/cookie.hpp"
#include "corvel/platform/wireguard/noise.hpp"

namespace corvel::wg {
namespace {

Identity newIdentity() {
    Identity id;
    id.privateKey = crypto::x25519GeneratePrivate();
    id.publicKey = crypto::x25519Public(id.privateKey);
    id.present = true;
    return id;
}

struct Handshake {
    Identity initiator = newIdentity(), responder = newIdentity();
    SecretKey psk;
    HandshakeState initiatorState;
    std::array<std::uint8_t, kInitiationSize> initiation{};
    Tai64n stamp = tai64n(std::chrono::system_clock::now());

    Handshake() {
        crypto::randomBytes(psk.bytes());
        auto ss = crypto::x25519(initiator.privateKey, responder.publicKey);
        createInitiation(initiator, responder.publicKey, *ss, stamp, 0x11223344, initiatorState,
                         initiation);
    }
};

TEST(Noise, BothRolesDeriveTheSameKeys) {
    Handshake h;
    auto read = readInitiation(h.responder, h.initiation);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->initiatorStatic, h.initiator.publicKey);
    EXPECT_EQ(read->timestamp, h.stamp);
    EXPECT_EQ(read->state.remoteIndex, 0x11223344u);
    std::array<std::uint8_t, kResponseSize> response{};
    TransportKeys r = createResponse(h.initiator.publicKey, h.psk, 0x55667788, read->state, response);
    EXPECT_EQ(loadLe32(&response[8]), 0x11223344u);
    auto i = readResponse(h.initiator, h.psk, h.initiatorState, response);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->send.bytes(), r.receive.bytes());
    EXPECT_EQ(i->receive.bytes(), r.send.bytes());
    EXPECT_NE(i->send.bytes(), i->receive.bytes());
}

TEST(Noise, ChangedInitiationBytesAreRefused) {
    Handshake h;
    // The ephemeral, static and timestamp fields are bound together (the sender index is
    // covered by mac1, the cookie layer's).
    for (std::size_t at : {8u, 39u, 40u, 87u, 88u, 115u}) {
        auto msg = h.initiation;
        msg[at] ^= 0x01;
        EXPECT_FALSE(readInitiation(h.responder, msg)) << at;
    }
    EXPECT_FALSE(readInitiation(newIdentity(), h.initiation));  // meant for someone else
}

TEST(Noise, WrongPresharedKeyOrChangedResponseIsRefused) {
    Handshake h;
    auto read = readInitiation(h.responder, h.initiation);
    ASSERT_TRUE(read);
    std::array<std::uint8_t, kResponseSize> response{};
    createResponse(h.initiator.publicKey, h.psk, 1, read->state, response);
    SecretKey other;
    EXPECT_FALSE(readResponse(h.initiator, other, h.initiatorState, response));
    for (std::size_t at : {12u, 43u, 44u, 59u}) {
        auto msg = response;
        msg[at] ^= 0x80;
        EXPECT_FALSE(readResponse(h.initiator, h.psk, h.initiatorState, msg)) << at;
    }
    // A refused response leaves the handshake able to take the real one.
    EXPECT_TRUE(readResponse(h.initiator, h.psk, h.initiatorState, response));
}

TEST(Noise, Tai64nIsBigEndianWithTheLabelOffset) {
    const auto t = tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(1)) +
                          std::chrono::nanoseconds(0x12345678));
    const std::array<std::uint8_t, 12> expected{0x40, 0, 0, 0, 0, 0, 0, 0x0b,
                                                0x12, 0, 0, 0};  // nanoseconds coarsened
    EXPECT_EQ(t, expected);
}

TEST(Cookies, Mac1Mac2AndReplies) {
    const Identity responder = newIdentity();
    CookieChecker checker;
    checker.setPublicKey(responder.publicKey);
    CookieGenerator generator;
    generator.setPeerKey(responder.publicKey);

    std::array<std::uint8_t, kInitiationSize> msg{};
    msg[0] = kTypeInitiation;
    for (std::size_t i = 4; i < 116; ++i) msg[i] = static_cast<std::uint8_t>(i);
    generator.addMacs(msg);
    EXPECT_TRUE(checker.mac1Valid(msg));
    Endpoint source{net::parseAddress("127.0.0.1").value(), 4000, true};
    EXPECT_FALSE(checker.mac2Valid(msg, source));  // no cookie yet: mac2 is zeros

    CookieGenerator stranger;
    stranger.setPeerKey(newIdentity().publicKey);
    auto wrong = msg;
    stranger.addMacs(wrong);
    EXPECT_FALSE(checker.mac1Valid(wrong));

    std::array<std::uint8_t, kCookieReplySize> reply{};
    checker.makeReply(msg, 0x01020304, source, reply);
    EXPECT_EQ(reply[0], kTypeCookieReply);
    EXPECT_EQ(loadLe32(&reply[4]), 0x01020304u);
    auto forged = reply;
    forged[40] ^= 1;
    EXPECT_FALSE(generator.consumeReply(forged));
    ASSERT_TRUE(generator.consumeReply(reply));
    EXPECT_TRUE(generator.hasCookie());

    generator.addMacs(msg);
    EXPECT_TRUE(checker.mac1Valid(msg));
    EXPECT_TRUE(checker.mac2Valid(msg, source));
    Endpoint otherPort = source;
    otherPort.port = 4001;
    EXPECT_FALSE(checker.mac2Valid(msg, otherPort));
    Endpoint otherHost{net::parseAddress("127.0.0.2").value(), 4000, true};
    EXPECT_FALSE(checker.mac2Valid(msg, otherHost));
}

// A state that goes, on whatever way out of reading a message, leaves neither its chaining
// key nor its hash in the memory it held.
TEST(Noise, HandshakeStateWipedWhenItGoes) {
    alignas(HandshakeState) std::array<std::uint8_t, sizeof(HandshakeState)> storage{};
    auto* state = new (storage.data()) HandshakeState;
    state->chainingKey.fill(0xa5);
    state->hash.fill(0x5a);
    state->~HandshakeState();
    auto holds = [&](std::uint8_t pattern) {
        const std::array<std::uint8_t, 32> run = [&] {
            std::array<std::uint8_t, 32> r;
            r.fill(pattern);
            return r;
        }();
        return std::search(storage.begin(), storage.end(), run.begin(), run.end()) != storage.end();
    };
    EXPECT_FALSE(holds(0xa5)) << "chaining key";
    EXPECT_FALSE(holds(0x5a)) << "hash";
}

}  // namespace
}  // namespace corvel::wg
