// The tunnel's stack against the Linux TCP stack, through a TUN device in a namespace of the
// test's own (see with-tun-namespace): the fixture's echo server at 10.77.0.1 and fd77::1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "corvel/platform/netstack/stack.hpp"
#include "echo_both_ways.hpp"
#include "tun_pump.hpp"

namespace corvel::netstack {
namespace {

using namespace std::chrono_literals;

constexpr int kMtu = 1420;

testing::TunPump& device() {
    static testing::TunPump pump("cvtun0", kMtu, "10.77.0.1/24", "fd77::1/64");
    return pump;
}

std::string echoPort() {
    const char* port = std::getenv("CORVEL_ECHO_PORT");
    return port != nullptr ? port : "7000";
}

Deadline later() { return Clock::now() + 60s; }

// Our stack at `address`, joined to the device for as long as the test holds it.
Stack attached(const char* address) {
    auto stack = createStack(net::parseAddress(address).value(), kMtu);
    EXPECT_TRUE(stack.ok()) << stack.error().message;
    device().attach(stack->tun);
    return stack.value();
}

std::string messageOf(const Result<std::shared_ptr<net::Connection>>& r) {
    return r ? std::string("connected") : r.error().message;
}

TEST(NetstackTun, HundredMegabytesEachWayOverIpv4) {
    Stack s = attached("10.77.0.2");
    auto c = s.network->dial("10.77.0.1:" + echoPort(), later());
    ASSERT_TRUE(c.ok()) << c.error().message;
    testing::echoBothWays(*c.value(), 100u << 20);
    c.value()->close();
    s.tun->close();
}

TEST(NetstackTun, EchoOverIpv6WithAnIpv6Address) {
    Stack s = attached("fd77::2");
    auto c = s.network->dial("[fd77::1]:" + echoPort(), later());
    ASSERT_TRUE(c.ok()) << c.error().message;
    testing::echoBothWays(*c.value(), 20u << 20);
    // The IPv6 stack has no IPv4 route.
    auto other = s.network->dial("10.77.0.1:" + echoPort(), later());
    EXPECT_NE(messageOf(other).find("no route to host"), std::string::npos) << messageOf(other);
    s.tun->close();
}

TEST(NetstackTun, FailsAtOnceForNamesAndTheOtherFamily) {
    Stack s = attached("10.77.0.2");
    for (std::string target : {"localhost:" + echoPort(), "[fd77::1]:" + echoPort()}) {
        auto started = Clock::now();
        auto r = s.network->dial(target, later());
        EXPECT_FALSE(r.ok()) << target;
        EXPECT_LT(Clock::now() - started, 10s) << target;
    }
    auto refused = s.network->dial("10.77.0.1:7999", later());
    EXPECT_NE(messageOf(refused).find("connection refused"), std::string::npos) << messageOf(refused);
    s.tun->close();
}

TEST(NetstackTun, CloseAndDeadlinesEndBlockedReads) {
    Stack s = attached("10.77.0.2");
    auto c = s.network->dial("10.77.0.1:" + echoPort(), later()).value();
    std::uint8_t buf[64];

    c->setDeadline(Clock::now() + 200ms);
    auto timedOut = c->read(buf);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_NE(timedOut.error().message.find("i/o timeout"), std::string::npos);
    c->clearDeadline();
    std::string ping = "ping";
    ASSERT_FALSE(c->write({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
    auto echoed = c->read(buf);
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *echoed), "ping");

    auto reader = std::async(std::launch::async, [&] { return c->read(buf); });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    c->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get().ok());
    s.tun->close();
}

TEST(NetstackTun, ClosingTheInterfaceAbortsConnectionsAndLaterDials) {
    for (int round = 0; round < 3; ++round) {
        Stack s = attached("10.77.0.2");
        std::vector<std::shared_ptr<net::Connection>> conns;
        for (int i = 0; i < 4; ++i) {
            auto c = s.network->dial("10.77.0.1:" + echoPort(), later());
            ASSERT_TRUE(c.ok()) << c.error().message;
            conns.push_back(c.value());
        }
        std::vector<std::future<Result<std::size_t>>> readers;
        for (auto& c : conns)
            readers.push_back(std::async(std::launch::async, [c] {
                std::uint8_t buf[64];
                return c->read(buf);
            }));
        EXPECT_EQ(readers[0].wait_for(100ms), std::future_status::timeout);
        s.tun->close();
        for (auto& r : readers) {
            ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
            auto result = r.get();
            ASSERT_FALSE(result.ok());
            EXPECT_NE(result.error().message.find("aborted"), std::string::npos);
        }
        auto again = s.network->dial("10.77.0.1:" + echoPort(), later());
        EXPECT_FALSE(again.ok());
        for (auto& c : conns) c->close();
    }
}

}  // namespace
}  // namespace corvel::netstack
