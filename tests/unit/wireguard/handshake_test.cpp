// Two of our own devices over loopback UDP, each over an in-memory interface: handshakes,
// packets both ways, cryptokey routing, replays, rekeying, cookies and rebinding.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/unit/wireguard/device_pair.hpp"
#include "tests/unit/wireguard/packets.hpp"

namespace corvel::wg {
namespace {

using namespace std::chrono_literals;
using testing::Packet;
using testing::RecordingBind;
using testing::Side;

constexpr auto kWait = 5s;

std::string valueOf(const std::string& dump, const std::string& key) {
    const auto at = dump.find(key + "=");
    if (at == std::string::npos) return "";
    return dump.substr(at + key.size() + 1, dump.find('\n', at) - at - key.size() - 1);
}

// A UDP datagram in an IPv4 packet, with a marker byte to tell packets apart.
Packet udpPacket(const char* src, const char* dst, std::uint8_t marker, std::size_t size = 64) {
    std::vector<std::uint8_t> udp(size, marker);
    udp[0] = 0x30, udp[1] = 0x39, udp[2] = 0x30, udp[3] = 0x3a;  // ports 12345 -> 12346
    udp[4] = static_cast<std::uint8_t>(size >> 8);
    udp[5] = static_cast<std::uint8_t>(size);
    udp[6] = udp[7] = 0;
    return testing::ipv4Packet(testing::v4(src), testing::v4(dst), 17, udp);
}

auto marked(std::uint8_t marker) {
    return [marker](const Packet& p) { return p.size() > 28 && p[28] == marker; };
}

// The first datagram of the type that a holding binding kept back, waiting up to kWait for
// it; what it held besides is dropped.
std::optional<RecordingBind::Sent> heldOfType(RecordingBind& bind, std::uint8_t type) {
    for (int i = 0; i < 250; ++i) {
        for (auto& s : bind.takeHeld()) {
            if (!s.bytes.empty() && s.bytes[0] == type) return s;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

class Pair : public testing::DevicePair {
protected:
    // Sends one packet a -> b and one b -> a, and expects both to arrive unchanged.
    void exchange(std::uint8_t marker) {
        const Packet there = udpPacket("10.0.0.1", "10.0.0.2", marker);
        ASSERT_TRUE(a.tun->inject(there));
        auto got = b.tun->waitFor(kWait, marked(marker));
        ASSERT_TRUE(got) << "a -> b, marker " << int(marker);
        EXPECT_EQ(*got, there);
        const Packet back = udpPacket("10.0.0.2", "10.0.0.1", marker + 1);
        ASSERT_TRUE(b.tun->inject(back));
        got = a.tun->waitFor(kWait, marked(marker + 1));
        ASSERT_TRUE(got) << "b -> a, marker " << int(marker + 1);
        EXPECT_EQ(*got, back);
    }
};

TEST_F(Pair, HandshakeThenPacketsBothWays) {
    exchange(1);
    for (Side* s : {&a, &b}) {
        const std::string dump = s->device->ipcGet().value();
        EXPECT_NE(valueOf(dump, "last_handshake_time_sec"), "0") << dump;
        EXPECT_NE(valueOf(dump, "tx_bytes"), "0");
        EXPECT_NE(valueOf(dump, "rx_bytes"), "0");
    }
    // b learned a's endpoint from the authenticated initiation.
    EXPECT_EQ(valueOf(b.device->ipcGet().value(), "endpoint"), "127.0.0.1:" + a.port());
    EXPECT_EQ(a.bind->sentOfType(kTypeInitiation), 1);
    // Transport payloads are padded to 16 bytes: 92-byte packet -> 96 + 32 on the wire.
    for (const auto& s : a.bind->sent()) {
        if (s.bytes[0] == kTypeTransport) EXPECT_EQ((s.bytes.size() - 32) % 16, 0u);
    }
    // A full-size packet crosses too.
    const Packet big = udpPacket("10.0.0.1", "10.0.0.2", 9, 1420 - 28);
    ASSERT_TRUE(a.tun->inject(big));
    auto got = b.tun->waitFor(kWait, marked(9));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big);
}

TEST_F(Pair, SourceOutsideAllowedIpsIsDropped) {
    exchange(1);
    // b's peer a owns 10.0.0.1, so b routes this to a; a refuses the source 10.0.0.9.
    ASSERT_TRUE(b.tun->inject(udpPacket("10.0.0.9", "10.0.0.1", 20)));
    ASSERT_TRUE(b.tun->inject(udpPacket("10.0.0.2", "10.0.0.1", 21)));
    ASSERT_TRUE(a.tun->waitFor(kWait, marked(21)));
    EXPECT_FALSE(a.tun->waitFor(200ms, marked(20)));
    // A destination no peer owns is not sent at all.
    const auto before = a.bind->sent().size();
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.9.9.9", 22)));
    EXPECT_EQ(a.bind->sent().size(), before);
}

TEST_F(Pair, ReplayedDataIsDropped) {
    exchange(1);
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 30)));
    ASSERT_TRUE(b.tun->waitFor(kWait, marked(30)));
    RecordingBind::Sent last;
    for (const auto& s : a.bind->sent()) {
        if (s.bytes[0] == kTypeTransport && s.bytes.size() > 32) last = s;
    }
    ASSERT_FALSE(last.bytes.empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.bind->resend(last));
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 31)));
    ASSERT_TRUE(b.tun->waitFor(kWait, marked(31)));
    EXPECT_FALSE(b.tun->waitFor(200ms, marked(30)));
    // A copy of a packet that b has not seen yet, which differs only in its tag, fails
    // authentication and uses up nothing of the packet itself.
    a.bind->hold(true);
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 32)));
    const auto fresh = heldOfType(*a.bind, kTypeTransport);
    a.bind->hold(false);
    ASSERT_TRUE(fresh);
    auto forged = *fresh;
    forged.bytes.back() ^= 1;
    ASSERT_TRUE(a.bind->resend(forged));
    EXPECT_FALSE(b.tun->waitFor(200ms, marked(32)));
    ASSERT_TRUE(a.bind->resend(*fresh));
    EXPECT_TRUE(b.tun->waitFor(kWait, marked(32)));
}

TEST_F(Pair, ForgedDataFromElsewhereMovesNeitherEndpointNorReplayWindow) {
    exchange(1);
    RecordingBind::Sent last;
    for (const auto& s : a.bind->sent()) {
        if (s.bytes[0] == kTypeTransport && s.bytes.size() > 32) last = s;
    }
    ASSERT_FALSE(last.bytes.empty());
    // b's receiver index, a counter far ahead of the window, and a tag that cannot match,
    // from an address that is not a's.
    auto forged = last;
    storeLe64(&forged.bytes[8], loadLe64(&last.bytes[8]) + 2 * kReplayWindow);
    forged.bytes.back() ^= 1;
    auto elsewhere = makeDefaultBind();
    std::uint16_t port = 0;
    ASSERT_FALSE(elsewhere->open(0, port));
    ASSERT_TRUE(elsewhere->send(forged.to, forged.bytes));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(valueOf(b.device->ipcGet().value(), "endpoint"), "127.0.0.1:" + a.port());
    // a's next counters are still inside the window, and b still answers a where it is.
    exchange(3);
    elsewhere->close();
}

// Both sides start a handshake at the same moment, so that each answers the other's
// initiation before its own is answered. Each side's first packet goes out on the keypair of
// its own initiation, which the other side must still hold.
TEST_F(Pair, CrossedInitiationsCarryTheFirstPacketsBothWays) {
    ASSERT_FALSE(b.device->ipcSet("public_key=" + a.keys.publicHex + "\nendpoint=127.0.0.1:" +
                                  a.port() + "\n"));
    a.bind->hold(true);
    b.bind->hold(true);
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 70)));
    ASSERT_TRUE(b.tun->inject(udpPacket("10.0.0.2", "10.0.0.1", 71)));
    for (std::uint8_t type : {kTypeInitiation, kTypeResponse}) {
        const auto fromA = heldOfType(*a.bind, type), fromB = heldOfType(*b.bind, type);
        ASSERT_TRUE(fromA && fromB) << "message type " << int(type);
        ASSERT_TRUE(a.bind->resend(*fromA));
        ASSERT_TRUE(b.bind->resend(*fromB));
    }
    const auto dataA = heldOfType(*a.bind, kTypeTransport), dataB = heldOfType(*b.bind, kTypeTransport);
    a.bind->hold(false);
    b.bind->hold(false);
    ASSERT_TRUE(dataA && dataB);
    ASSERT_TRUE(a.bind->resend(*dataA));
    ASSERT_TRUE(b.bind->resend(*dataB));
    EXPECT_TRUE(b.tun->waitFor(kWait, marked(70))) << "a -> b";
    EXPECT_TRUE(a.tun->waitFor(kWait, marked(71))) << "b -> a";
    exchange(72);
}

// The responder's handshake is complete only once the initiator's first transport message
// confirms the keys; until then the configuration reports none.
TEST_F(Pair, ResponderReportsTheHandshakeOnceConfirmed) {
    auto handshakeTime = [](Side& s) {
        return valueOf(s.device->ipcGet().value(), "last_handshake_time_sec");
    };
    a.bind->hold(true);
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 80)));
    const auto initiation = heldOfType(*a.bind, kTypeInitiation);
    ASSERT_TRUE(initiation);
    ASSERT_TRUE(a.bind->resend(*initiation));
    const auto data = heldOfType(*a.bind, kTypeTransport);  // sent once the response came
    a.bind->hold(false);
    ASSERT_TRUE(data);
    EXPECT_NE(handshakeTime(a), "0");
    EXPECT_EQ(handshakeTime(b), "0");
    ASSERT_TRUE(a.bind->resend(*data));
    ASSERT_TRUE(b.tun->waitFor(kWait, marked(80)));
    EXPECT_NE(handshakeTime(b), "0");
}

TEST_F(Pair, RekeyAfterTheKeypairAges) {
    exchange(1);
    ASSERT_EQ(a.bind->sentOfType(kTypeInitiation), 1);
    a.impl().advanceClock(kRekeyAfterTime + 1s);
    // The next send on the old keypair starts a new handshake; traffic carries on.
    exchange(3);
    for (int i = 0; i < 50 && b.bind->sentOfType(kTypeResponse) < 2; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(b.bind->sentOfType(kTypeResponse), 2);
    // Both sides move to the new keypair: b confirms it on a's next message and uses it.
    exchange(5);
    exchange(7);
    // Past the reject time the old keypair is never used again.
    a.impl().advanceClock(kRejectAfterTime);
    exchange(9);
}

TEST_F(Pair, CookieReplyUnderLoadThenRetryWithCookie) {
    b.impl().setHandshakeLoadLimit(0);  // every handshake message counts as load
    ASSERT_TRUE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 40)));
    for (int i = 0; i < 100 && a.bind->receivedOfType(kTypeCookieReply) < 1; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(a.bind->receivedOfType(kTypeCookieReply), 1);
    EXPECT_EQ(b.bind->sentOfType(kTypeResponse), 0);
    // The retransmission carries mac2 from the cookie and is answered.
    a.impl().advanceClock(kRekeyTimeout + 1s);
    auto got = b.tun->waitFor(kWait, marked(40));
    ASSERT_TRUE(got);
    EXPECT_EQ(b.bind->sentOfType(kTypeResponse), 1);
    b.impl().setHandshakeLoadLimit(1000);
    exchange(41);
}

TEST_F(Pair, RebindKeepsSessionAndPort) {
    exchange(1);
    const std::string port = a.port();
    ASSERT_FALSE(a.device->bindUpdate());
    EXPECT_EQ(a.port(), port);
    exchange(3);
    EXPECT_EQ(a.bind->sentOfType(kTypeInitiation), 1);  // no new handshake
}

TEST_F(Pair, PeerKeepsWorkingAfterRestartOnANewPort) {
    exchange(1);
    // a's device is replaced by one with the same key on another port; b follows it
    // from a's first authenticated message.
    const std::string oldPort = a.port();
    a.device->close();
    Side a2;
    a2.keys = a.keys;
    ASSERT_TRUE(testing::reach(a2, b, "127.0.0.1", "10.0.0.2/32"));
    ASSERT_NE(a2.port(), oldPort);
    // Initiation timestamps have a granularity of about 16 ms; b takes only newer ones.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(a2.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 50)));
    ASSERT_TRUE(b.tun->waitFor(kWait, marked(50)));
    ASSERT_TRUE(b.tun->inject(udpPacket("10.0.0.2", "10.0.0.1", 51)));
    ASSERT_TRUE(a2.tun->waitFor(kWait, marked(51)));
    EXPECT_EQ(valueOf(b.device->ipcGet().value(), "endpoint"), "127.0.0.1:" + a2.port());
}

TEST_F(Pair, ReplayedInitiationIsRefused) {
    exchange(1);
    RecordingBind::Sent initiation;
    for (const auto& s : a.bind->sent()) {
        if (s.bytes[0] == kTypeInitiation) initiation = s;
    }
    ASSERT_FALSE(initiation.bytes.empty());
    ASSERT_TRUE(a.bind->resend(initiation));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.bind->sentOfType(kTypeResponse), 1);
    exchange(3);  // the session is untouched
}

TEST(Device, HandshakeOverIpv6OnTheSamePortNumber) {
    Side a, b;
    // b picks one port number for both families; a reaches it over IPv6.
    ASSERT_TRUE(testing::bringUp(a, b, "fd00::1/128", "fd00::2/128", "[::1]"));
    auto packet = [](const char* src, const char* dst, std::uint8_t marker) {
        Packet p(40 + 16, marker);
        p[0] = 0x60;
        p[4] = 0, p[5] = 16, p[6] = 59, p[7] = 64;  // no next header
        auto s = net::parseAddress(src).value(), d = net::parseAddress(dst).value();
        std::copy(s.bytes.begin(), s.bytes.end(), p.begin() + 8);
        std::copy(d.bytes.begin(), d.bytes.end(), p.begin() + 24);
        return p;
    };
    auto withMarker = [](std::uint8_t m) { return [m](const Packet& p) { return p.back() == m; }; };
    ASSERT_TRUE(a.tun->inject(packet("fd00::1", "fd00::2", 61)));
    ASSERT_TRUE(b.tun->waitFor(kWait, withMarker(61)));
    ASSERT_TRUE(b.tun->inject(packet("fd00::2", "fd00::1", 62)));
    ASSERT_TRUE(a.tun->waitFor(kWait, withMarker(62)));
    EXPECT_EQ(valueOf(b.device->ipcGet().value(), "endpoint"), "[::1]:" + a.port());
}

TEST(Device, CloseStopsTrafficAndIsSynchronous) {
    Side a, b;
    ASSERT_TRUE(testing::bringUp(a, b, "10.0.0.1/32", "10.0.0.0/24"));
    // Traffic from several threads while the device closes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", static_cast<std::uint8_t>(t)));
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    a.device->close();
    EXPECT_TRUE(a.tun->closed());
    EXPECT_FALSE(a.tun->inject(udpPacket("10.0.0.1", "10.0.0.2", 1)));
    stop = true;
    for (auto& t : senders) t.join();
    a.device->close();
    EXPECT_EQ(valueOf(a.device->ipcGet().value(), "public_key"), "");
}

}  // namespace
}  // namespace corvel::wg
