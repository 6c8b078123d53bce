// The tunnel's stack under the WireGuard engine, against the fixture's wireguard-go peer
// (run under tests/fixture/with-peer): TCP through engine and lwIP to the echo server behind
// the peer. The Windows build runs the same program under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "corvel/platform/netstack/stack.hpp"
#include "corvel/platform/wireguard/device.hpp"
#include "echo_both_ways.hpp"

namespace corvel::netstack {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string peerConfig() {
    std::ifstream in(env("CORVEL_PEER_CONFIG"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Tunnel {
    Stack stack;
    std::shared_ptr<wg::Device> device;
};

Tunnel bringUp(const std::string& address) {
    auto stack = createStack(net::parseAddress(address).value(), 1420);
    EXPECT_TRUE(stack.ok()) << stack.error().message;
    auto device = wg::Device::create(stack->tun, wg::makeDefaultBind(),
                                     wg::Logger{wg::LogLevel::Error, "corvel: "});
    auto set = device->ipcSet(peerConfig());
    EXPECT_FALSE(set) << set->message;
    auto up = device->up();
    EXPECT_FALSE(up) << up->message;
    return Tunnel{stack.value(), device};
}

std::string echoTarget(const std::string& host) {
    return net::joinHostPort(host, static_cast<std::uint16_t>(std::stoi(env("CORVEL_ECHO_PORT"))));
}

TEST(NetstackEngine, HundredMegabytesEachWayThroughTheTunnel) {
    ASSERT_FALSE(env("CORVEL_PEER_CONFIG").empty()) << "run under tests/fixture/with-peer";
    Tunnel t = bringUp(env("CORVEL_TUNNEL_ADDR"));
    auto c = t.stack.network->dial(echoTarget(env("CORVEL_PEER_INNER")), Clock::now() + 20s);
    ASSERT_TRUE(c.ok()) << c.error().message;
    testing::echoBothWays(*c.value(), 100u << 20);
    c.value()->close();
    t.device->close();
}

TEST(NetstackEngine, Ipv6ThroughTheTunnel) {
    ASSERT_FALSE(env("CORVEL_PEER_CONFIG").empty()) << "run under tests/fixture/with-peer";
    Tunnel t = bringUp(env("CORVEL_TUNNEL_ADDR6"));
    auto c = t.stack.network->dial(echoTarget(env("CORVEL_PEER_INNER6")), Clock::now() + 20s);
    ASSERT_TRUE(c.ok()) << c.error().message;
    testing::echoBothWays(*c.value(), 8u << 20);
    t.device->close();
}

TEST(NetstackEngine, ClosingTheDeviceAbortsConnectionsAtOnce) {
    ASSERT_FALSE(env("CORVEL_PEER_CONFIG").empty()) << "run under tests/fixture/with-peer";
    Tunnel t = bringUp(env("CORVEL_TUNNEL_ADDR"));
    auto c = t.stack.network->dial(echoTarget(env("CORVEL_PEER_INNER")), Clock::now() + 20s);
    ASSERT_TRUE(c.ok()) << c.error().message;
    auto reader = std::async(std::launch::async, [conn = c.value()] {
        std::uint8_t buf[64];
        return conn->read(buf);
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    t.device->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get().ok());
    auto again = t.stack.network->dial(echoTarget(env("CORVEL_PEER_INNER")), Clock::now() + 20s);
    EXPECT_FALSE(again.ok());
    c.value()->close();
}

}  // namespace
}  // namespace corvel::netstack
