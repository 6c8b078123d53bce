// The UDP binding: one port number for both families, address in use, wake-up on interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvel/platform/wireguard/bind.hpp"

namespace corvel::wg {
namespace {

using namespace std::chrono_literals;

Endpoint loopback(bool v6, std::uint16_t port) {
    Endpoint e;
    e.addr = net::parseAddress(v6 ? "::1" : "127.0.0.1").value();
    e.port = port;
    e.valid = true;
    return e;
}

TEST(Bind, BothFamiliesOnOnePortAndDatagramsBothWays) {
    auto a = makeDefaultBind(), b = makeDefaultBind();
    std::uint16_t pa = 0, pb = 0;
    ASSERT_FALSE(a->open(0, pa));
    ASSERT_FALSE(b->open(0, pb));
    ASSERT_NE(pa, 0);
    ASSERT_TRUE(a->has(Family::V4));
    ASSERT_TRUE(a->has(Family::V6));
    for (bool v6 : {false, true}) {
        const std::uint8_t msg[] = {1, 2, 3, static_cast<std::uint8_t>(v6)};
        ASSERT_TRUE(b->send(loopback(v6, pa), msg));
        std::array<std::uint8_t, 64> buf{};
        Endpoint from;
        auto n = a->receive(v6 ? Family::V6 : Family::V4, buf, from);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, sizeof msg);
        EXPECT_EQ(buf[3], v6);
        EXPECT_EQ(from, loopback(v6, pb));  // the sender's one port number in both families
    }
    a->close();
    b->close();
}

TEST(Bind, PortInUseInEitherFamily) {
    auto holder = makeDefaultBind();
    std::uint16_t port = 0;
    ASSERT_FALSE(holder->open(0, port));
    auto other = makeDefaultBind();
    std::uint16_t got = 0;
    auto err = other->open(port, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->addressInUse) << err->message;
    EXPECT_EQ(err->message.rfind("IPv4 bind: ", 0), 0u) << err->message;  // what failed first
    EXPECT_FALSE(other->has(Family::V4));
    // A picked port is free in both families.
    ASSERT_FALSE(other->open(0, got));
    EXPECT_NE(got, port);
}

TEST(Bind, InterruptWakesABlockedReceive) {
    auto bind = makeDefaultBind();
    std::uint16_t port = 0;
    ASSERT_FALSE(bind->open(0, port));
    std::optional<std::size_t> result = 1;
    std::thread receiver([&] {
        std::array<std::uint8_t, 64> buf{};
        Endpoint from;
        result = bind->receive(Family::V4, buf, from);
    });
    std::this_thread::sleep_for(100ms);
    bind->interrupt();
    receiver.join();  // a receive that stayed blocked would hang here
    EXPECT_FALSE(result);
    EXPECT_FALSE(bind->send(loopback(false, port), std::array<std::uint8_t, 1>{}));
    bind->close();
    // Open again on the same port after close.
    std::uint16_t again = 0;
    ASSERT_FALSE(bind->open(port, again));
    EXPECT_EQ(again, port);
}

}  // namespace
}  // namespace corvel::wg
