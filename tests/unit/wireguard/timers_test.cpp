// The protocol's timers, reached by moving the engine's clock: keepalives, persistent
// keepalives, a new handshake after unanswered data, and giving up a handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/unit/wireguard/device_pair.hpp"
#include "tests/unit/wireguard/packets.hpp"

namespace corvel::wg {
namespace {

using namespace std::chrono_literals;
using testing::Packet;

// Polls for up to ten seconds: the timers look at the peers every 100 ms, but a loaded
// machine (Wine above all) can hold the timer thread off for seconds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

Packet dataPacket(const char* src, const char* dst, std::uint8_t marker) {
    return testing::ipv4Packet(testing::v4(src), testing::v4(dst), 17,
                               std::vector<std::uint8_t>(16, marker));
}

// The pair after a's first packet reached b.
class Timers : public testing::DevicePair {
protected:
    void SetUp() override {
        DevicePair::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(a.tun->inject(dataPacket("10.0.0.1", "10.0.0.2", 1)));
        ASSERT_TRUE(b.tun->waitFor(5s));
    }
    void TearDown() override { holder->close(); }

    // a is left up without sockets: a set of a port that another socket holds fails.
    void loseSockets() {
        std::uint16_t held = 0;
        ASSERT_FALSE(holder->open(0, held));
        const auto err = a.device->ipcSet("listen_port=" + std::to_string(held) + "\n");
        ASSERT_TRUE(err);
        ASSERT_EQ(err->message.rfind("IPC error -98: ", 0), 0u) << err->message;
    }

    std::unique_ptr<Bind> holder = makeDefaultBind();
};

TEST_F(Timers, KeepaliveAfterReceivingWithoutSending) {
    // b got data and sent none since (its first message was the response).
    const int before = b.keepalivesSent();
    b.impl().advanceClock(kKeepaliveTimeout + 1s);
    EXPECT_TRUE(eventually([&] { return b.keepalivesSent() == before + 1; }));
    // Only once: nothing new was received.
    b.impl().advanceClock(kKeepaliveTimeout + 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.keepalivesSent(), before + 1);
}

TEST_F(Timers, PersistentKeepalive) {
    ASSERT_FALSE(a.device->ipcSet("public_key=" + b.keys.publicHex +
                                  "\npersistent_keepalive_interval=25\n"));
    // Turning it on sends one at once.
    ASSERT_TRUE(eventually([&] { return a.keepalivesSent() >= 1; }));
    const int before = a.keepalivesSent();
    for (int i = 1; i <= 3; ++i) {
        a.impl().advanceClock(26s);
        EXPECT_TRUE(eventually([&] { return a.keepalivesSent() == before + i; })) << i;
    }
    ASSERT_FALSE(a.device->ipcSet("public_key=" + b.keys.publicHex +
                                  "\npersistent_keepalive_interval=0\n"));
    a.impl().advanceClock(26s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.keepalivesSent(), before + 3);
}

TEST_F(Timers, NewHandshakeWhenSentDataGoesUnanswered) {
    b.device->close();  // b hears nothing any more
    ASSERT_TRUE(a.tun->inject(dataPacket("10.0.0.1", "10.0.0.2", 2)));
    EXPECT_EQ(a.bind->sentOfType(kTypeInitiation), 1);
    a.impl().advanceClock(kKeepaliveTimeout + kRekeyTimeout + 1s);
    EXPECT_TRUE(eventually([&] { return a.bind->sentOfType(kTypeInitiation) == 2; }));
}

TEST_F(Timers, HandshakeRetriedThenGivenUp) {
    b.device->close();
    // Expire the session so that a packet has to wait for a handshake.
    a.impl().advanceClock(kRejectAfterTime + 1s);
    ASSERT_TRUE(a.tun->inject(dataPacket("10.0.0.1", "10.0.0.2", 3)));
    ASSERT_TRUE(eventually([&] { return a.bind->sentOfType(kTypeInitiation) == 2; }));
    // One try and kMaxHandshakeAttempts retries, about REKEY_ATTEMPT_TIME in all.
    for (int retry = 1; retry <= kMaxHandshakeAttempts; ++retry) {
        a.impl().advanceClock(kRekeyTimeout + 400ms);
        ASSERT_TRUE(eventually([&] { return a.bind->sentOfType(kTypeInitiation) == 2 + retry; }))
            << "retry " << retry;
    }
    a.impl().advanceClock(kRekeyTimeout + 400ms);
    std::this_thread::sleep_for(300ms);
    const int total = a.bind->sentOfType(kTypeInitiation);
    EXPECT_EQ(total, 2 + kMaxHandshakeAttempts);
    a.impl().advanceClock(kRekeyTimeout + 400ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.bind->sentOfType(kTypeInitiation), total);
}

TEST_F(Timers, OldKeysAreWipedWhileTheDeviceHasNoSockets) {
    loseSockets();
    ASSERT_GT(a.impl().indicesInUse(), 0u);
    a.impl().advanceClock(3 * kRejectAfterTime + 1s);
    EXPECT_TRUE(eventually([&] { return a.impl().indicesInUse() == 0; }));
}

TEST_F(Timers, PersistentKeepaliveDueWithoutSocketsGoesOutOnceTheyAreBack) {
    // b's keepalive answers a's data, so that a has no new handshake of its own to start.
    b.impl().advanceClock(kKeepaliveTimeout + 1s);
    ASSERT_TRUE(eventually([&] { return a.keepalivesReceived() == 1; }));
    ASSERT_FALSE(a.device->ipcSet("public_key=" + b.keys.publicHex +
                                  "\npersistent_keepalive_interval=25\n"));
    ASSERT_TRUE(eventually([&] { return b.keepalivesReceived() >= 1; }));
    const int before = b.keepalivesReceived();
    loseSockets();
    a.impl().advanceClock(26s);
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(a.device->ipcSet("listen_port=0\n"));
    EXPECT_TRUE(eventually([&] { return b.keepalivesReceived() == before + 1; }));
}

TEST_F(Timers, RetryThatCannotGoOutIsTriedAgainOnceSocketsAreBack) {
    b.device->close();
    // The session expires, so the next packet waits for a handshake that is never answered.
    a.impl().advanceClock(kRejectAfterTime + 1s);
    ASSERT_TRUE(a.tun->inject(dataPacket("10.0.0.1", "10.0.0.2", 4)));
    ASSERT_TRUE(eventually([&] { return a.bind->sentOfType(kTypeInitiation) == 2; }));
    loseSockets();
    // The retry falls due while there are no sockets.
    a.impl().advanceClock(kRekeyTimeout + 400ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.bind->sentOfType(kTypeInitiation), 2);
    ASSERT_FALSE(a.device->ipcSet("listen_port=0\n"));
    a.impl().advanceClock(kRekeyTimeout + 400ms);
    EXPECT_TRUE(eventually([&] { return a.bind->sentOfType(kTypeInitiation) == 3; }));
}

}  // namespace
}  // namespace corvel::wg
