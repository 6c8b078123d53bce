// Our engine against the fixture's wireguard-go peer: handshakes, ICMP echo answered by the
// peer's kernel in both families, rekeying, replays, cryptokey routing, rebinding, roaming and
// the configuration round trip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/device_impl.hpp"
#include "tests/e2e/wireguard/udp_probe.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"
#include "tests/unit/wireguard/packets.hpp"
#include "tests/unit/wireguard/recording_bind.hpp"

namespace corvel::wg {
namespace {

using namespace std::chrono_literals;
using testing::MemoryTun;
using testing::Packet;
using testing::RecordingBind;

constexpr auto kWait = 8s;
// wireguard-go ignores an initiation that follows the last one it took within 20 ms; every
// test here uses the same static key.
constexpr auto kInitiationSpacing = 100ms;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string readFile(std::string path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // Wine's view of the host
#endif
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string valueOf(const std::string& dump, const std::string& key) {
    const auto at = dump.find(key + "=");
    if (at == std::string::npos) return "";
    return dump.substr(at + key.size() + 1, dump.find('\n', at) - at - key.size() - 1);
}

net::IpAddr addr(const std::string& text) { return net::parseAddress(text).value(); }

// An ICMPv6 echo request, its checksum over the IPv6 pseudo-header.
Packet icmp6Echo(const net::IpAddr& src, const net::IpAddr& dst, std::uint16_t id,
                 std::uint16_t seq) {
    std::vector<std::uint8_t> icmp(8 + 24);
    icmp[0] = 128;
    icmp[4] = id >> 8, icmp[5] = id & 0xff, icmp[6] = seq >> 8, icmp[7] = seq & 0xff;
    for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> pseudo(40 + icmp.size());
    std::copy(src.bytes.begin(), src.bytes.end(), pseudo.begin());
    std::copy(dst.bytes.begin(), dst.bytes.end(), pseudo.begin() + 16);
    pseudo[34] = static_cast<std::uint8_t>(icmp.size() >> 8);
    pseudo[35] = static_cast<std::uint8_t>(icmp.size());
    pseudo[39] = 58;
    std::copy(icmp.begin(), icmp.end(), pseudo.begin() + 40);
    const std::uint16_t c = testing::internetChecksum(pseudo.data(), pseudo.size());
    icmp[2] = c >> 8, icmp[3] = c & 0xff;
    Packet p(40 + icmp.size());
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(icmp.size() >> 8);
    p[5] = static_cast<std::uint8_t>(icmp.size());
    p[6] = 58;
    p[7] = 64;
    std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
    std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
    std::copy(icmp.begin(), icmp.end(), p.begin() + 40);
    return p;
}

bool isEcho6Reply(const Packet& p, const net::IpAddr& from, std::uint16_t id, std::uint16_t seq) {
    if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 58) return false;
    if (!std::equal(from.bytes.begin(), from.bytes.end(), p.begin() + 8)) return false;
    return p[40] == 129 && (p[44] << 8 | p[45]) == id && (p[46] << 8 | p[47]) == seq;
}

// A UDP packet seen on our interface, with the payload the namespace sent.
auto udpWithPayload(const std::string& payload) {
    return [payload](const Packet& p) {
        const std::size_t header = (p[0] >> 4) == 4 ? (p[0] & 15) * 4 : 40;
        const std::uint8_t proto = (p[0] >> 4) == 4 ? p[9] : p[6];
        if (proto != 17 || p.size() < header + 8 + payload.size()) return false;
        return std::equal(payload.begin(), payload.end(), p.begin() + header + 8);
    };
}

class Peer : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("CORVEL_PEER_CONFIG").empty()) GTEST_SKIP() << "needs tests/fixture/with-peer";
        config_ = readFile(env("CORVEL_PEER_CONFIG"));
        ASSERT_FALSE(config_.empty());
        std::this_thread::sleep_for(kInitiationSpacing);
        start();
    }
    void TearDown() override {
        if (device) device->close();
    }

    void start(const std::string& extra = "") {
        tun = std::make_shared<MemoryTun>(1420);
        auto b = std::make_unique<RecordingBind>();
        bind = b.get();
        device = Device::create(tun, std::move(b), Logger{LogLevel::Error, "corvel: "});
        ASSERT_FALSE(device->ipcSet(config_ + extra));
        ASSERT_FALSE(device->up());
    }
    DeviceImpl& impl() { return static_cast<DeviceImpl&>(*device); }

    std::string port() { return valueOf(device->ipcGet().value(), "listen_port"); }

    void ping(std::uint16_t seq) {
        const auto ours = addr(env("CORVEL_TUNNEL_ADDR")), theirs = addr(env("CORVEL_PEER_INNER"));
        ASSERT_TRUE(tun->inject(testing::icmpEcho(ours, theirs, 0x77, seq)));
        auto reply = tun->waitFor(kWait, [&](const Packet& p) {
            return testing::isEchoReply(p, theirs, 0x77, seq);
        });
        ASSERT_TRUE(reply) << "no echo reply for sequence " << seq;
    }

    void ping6(std::uint16_t seq) {
        const auto ours = addr(env("CORVEL_TUNNEL_ADDR6")), theirs = addr(env("CORVEL_PEER_INNER6"));
        ASSERT_TRUE(tun->inject(icmp6Echo(ours, theirs, 0x66, seq)));
        auto reply = tun->waitFor(kWait, [&](const Packet& p) {
            return isEcho6Reply(p, theirs, 0x66, seq);
        });
        ASSERT_TRUE(reply) << "no ICMPv6 echo reply for sequence " << seq;
    }

    std::string config_;
    std::shared_ptr<MemoryTun> tun;
    RecordingBind* bind = nullptr;
    std::shared_ptr<Device> device;
};

TEST_F(Peer, WeInitiateAndTheKernelAnswersBothFamilies) {
    ping(1);
    ping6(2);
    ping(3);
    EXPECT_EQ(bind->sentOfType(kTypeInitiation), 1);
    EXPECT_EQ(bind->receivedOfType(kTypeResponse), 1);
}

TEST_F(Peer, ConfigurationRoundTrip) {
    ping(1);
    const std::string dump = device->ipcGet().value();
    EXPECT_EQ(valueOf(dump, "private_key"), env("CORVEL_CLIENT_PRIVATE_KEY"));
    EXPECT_EQ(valueOf(dump, "public_key"), env("CORVEL_PEER_PUBLIC_KEY"));
    EXPECT_EQ(valueOf(dump, "endpoint"), env("CORVEL_PEER_ENDPOINT"));
    EXPECT_EQ(valueOf(dump, "protocol_version"), "1");
    EXPECT_NE(dump.find("allowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64\n"), std::string::npos) << dump;
    const long long sec = std::stoll(valueOf(dump, "last_handshake_time_sec"));
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(now - sec), 60) << dump;
    EXPECT_GT(std::stoll(valueOf(dump, "tx_bytes")), 148);
    EXPECT_GT(std::stoll(valueOf(dump, "rx_bytes")), 92);
    EXPECT_NE(port(), "");
}

TEST_F(Peer, ForcedRekeyKeepsTrafficFlowing) {
    ping(1);
    std::this_thread::sleep_for(kInitiationSpacing);
    impl().advanceClock(kRekeyAfterTime + 1s);
    ping(2);  // sent on the old keypair, which starts the new handshake
    for (int i = 0; i < 100 && bind->receivedOfType(kTypeResponse) < 2; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(bind->sentOfType(kTypeInitiation), 2);
    EXPECT_EQ(bind->receivedOfType(kTypeResponse), 2);
    // Beyond the reject time only the new keypair can carry traffic.
    impl().advanceClock(kRejectAfterTime - kRekeyAfterTime);
    ping(3);
    ping6(4);
    EXPECT_EQ(bind->sentOfType(kTypeInitiation), 2);
}

TEST_F(Peer, ReplayedDataIsDroppedAndMovesNoEndpoint) {
    ping(1);
    const auto theirs = addr(env("CORVEL_PEER_INNER"));
    auto isReply1 = [&](const Packet& p) { return testing::isEchoReply(p, theirs, 0x77, 1); };
    // The peer's transport message that carried the echo reply, sent to us again from
    // another socket: dropped as a replay, and the peer's endpoint stays where it was.
    RecordingBind::Sent carried;
    for (const auto& r : bind->received()) {
        if (r.bytes[0] == kTypeTransport && r.bytes.size() > 32) carried = r;
    }
    ASSERT_FALSE(carried.bytes.empty());
    Endpoint us{addr("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port())), true};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::sendUdp(us, carried.bytes));
    EXPECT_FALSE(tun->waitFor(500ms, isReply1));
    EXPECT_EQ(valueOf(device->ipcGet().value(), "endpoint"), env("CORVEL_PEER_ENDPOINT"));
    // Our echo request sent to the peer again: wireguard-go drops it, no second answer.
    RecordingBind::Sent request;
    for (const auto& s : bind->sent()) {
        if (s.bytes[0] == kTypeTransport && s.bytes.size() > 32) request = s;
    }
    ASSERT_TRUE(bind->resend(request));
    EXPECT_FALSE(tun->waitFor(500ms, isReply1));
    ping(2);
}

TEST_F(Peer, SourceOutsideAllowedIpsIsDropped) {
    // Our allowed IPs for the peer become IPv4 only; the peer's kernel then sends from fd77::1.
    ASSERT_FALSE(device->ipcSet("public_key=" + env("CORVEL_PEER_PUBLIC_KEY") +
                                "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.0/24\n"));
    ping(1);
    Endpoint v6to{addr(env("CORVEL_TUNNEL_ADDR6")), 9, true};
    Endpoint v4to{addr(env("CORVEL_TUNNEL_ADDR")), 9, true};
    const std::string outside = "from-outside-allowed-ips", inside = "from-inside-allowed-ips";
    ASSERT_TRUE(testing::sendUdp(v6to, {outside.begin(), outside.end()}));
    ASSERT_TRUE(testing::sendUdp(v4to, {inside.begin(), inside.end()}));
    EXPECT_TRUE(tun->waitFor(kWait, udpWithPayload(inside)));
    EXPECT_FALSE(tun->waitFor(300ms, udpWithPayload(outside)));
    // With fd77::/64 allowed again the same datagram arrives.
    ASSERT_FALSE(device->ipcSet("public_key=" + env("CORVEL_PEER_PUBLIC_KEY") +
                                "\nallowed_ip=fd77::/64\n"));
    ASSERT_TRUE(testing::sendUdp(v6to, {outside.begin(), outside.end()}));
    EXPECT_TRUE(tun->waitFor(kWait, udpWithPayload(outside)));
}

TEST_F(Peer, RebindKeepsPortAndSession) {
    ping(1);
    const std::string before = port();
    ASSERT_FALSE(device->bindUpdate());
    EXPECT_EQ(port(), before);
    ping(2);
    EXPECT_EQ(bind->sentOfType(kTypeInitiation), 1);
}

TEST_F(Peer, RestartOnANewPortIsFollowedByThePeer) {
    ping(1);
    const std::string first = port();
    device->close();
    std::this_thread::sleep_for(kInitiationSpacing);
    start();
    ASSERT_NE(port(), first);
    ping(2);
    ping6(3);
}

// Run with the peer already told our endpoint and a persistent keepalive (peer-knows-us).
TEST(PeerInitiates, HandshakeStartedByThePeer) {
    if (env("CORVEL_OUR_PORT").empty()) GTEST_SKIP() << "needs peer-knows-us";
    auto tun = std::make_shared<MemoryTun>(1420);
    auto b = std::make_unique<RecordingBind>();
    RecordingBind* bind = b.get();
    auto device = Device::create(tun, std::move(b), Logger{LogLevel::Error, "corvel: "});
    // No endpoint: only the peer can start.
    ASSERT_FALSE(device->ipcSet("private_key=" + env("CORVEL_CLIENT_PRIVATE_KEY") +
                                "\nlisten_port=" + env("CORVEL_OUR_PORT") + "\npublic_key=" +
                                env("CORVEL_PEER_PUBLIC_KEY") +
                                "\nallowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64\n"));
    ASSERT_FALSE(device->up());
    for (int i = 0; i < 200 && bind->sentOfType(kTypeResponse) < 1; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(bind->sentOfType(kTypeResponse), 1);
    EXPECT_EQ(bind->sentOfType(kTypeInitiation), 0);
    const auto ours = addr(env("CORVEL_TUNNEL_ADDR")), theirs = addr(env("CORVEL_PEER_INNER"));
    ASSERT_TRUE(tun->inject(testing::icmpEcho(ours, theirs, 0x55, 1)));
    EXPECT_TRUE(tun->waitFor(kWait, [&](const Packet& p) {
        return testing::isEchoReply(p, theirs, 0x55, 1);
    }));
    const std::string dump = device->ipcGet().value();
    EXPECT_EQ(valueOf(dump, "endpoint"), env("CORVEL_PEER_ENDPOINT"));
    // The peer's first transport message confirmed the handshake that we answered.
    EXPECT_NE(valueOf(dump, "last_handshake_time_sec"), "0");
    device->close();
}

// Run with the peer moved to another port (peer-moves): our configured endpoint is stale until
// the peer's first authenticated message comes from its new port.
TEST(PeerMoved, EndpointFollowsThePeer) {
    if (env("CORVEL_PEER_MOVED_PORT").empty()) GTEST_SKIP() << "needs peer-moves";
    auto tun = std::make_shared<MemoryTun>(1420);
    auto device = Device::create(tun, makeDefaultBind(), Logger{LogLevel::Error, "corvel: "});
    ASSERT_FALSE(device->ipcSet("listen_port=" + env("CORVEL_OUR_PORT") + "\n" +
                                readFile(env("CORVEL_PEER_CONFIG"))));
    ASSERT_FALSE(device->up());
    const auto ours = addr(env("CORVEL_TUNNEL_ADDR")), theirs = addr(env("CORVEL_PEER_INNER"));
    const std::string moved = "127.0.0.1:" + env("CORVEL_PEER_MOVED_PORT");
    // Our first echo goes to the old port and is lost; the peer's keepalive moves us.
    bool answered = false;
    for (std::uint16_t seq = 1; seq <= 20 && !answered; ++seq) {
        ASSERT_TRUE(tun->inject(testing::icmpEcho(ours, theirs, 0x44, seq)));
        answered = tun->waitFor(1s, [&](const Packet& p) {
                          return testing::isEchoReply(p, theirs, 0x44, seq);
                      }).has_value();
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(valueOf(device->ipcGet().value(), "endpoint"), moved);
    device->close();
}

}  // namespace
}  // namespace corvel::wg
