// The route decision: which resolved address is routed, and where dial connects.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvel/tunnel/dial.hpp"
#include "corvel/tunnel/route_choice.hpp"
#include "fake_tunnel.hpp"
#include "loopback.hpp"

namespace corvel::tunnel {
namespace {

using testing::FakeTunnelNet;
using testing::InstalledTunnel;
using testing::prefixList;

net::Ip4 ip4(const char* text) { return net::parseAddress(text).value().asV4().value(); }

std::vector<net::Ip4> ip4s(std::initializer_list<const char*> texts) {
    std::vector<net::Ip4> out;
    for (const char* t : texts) out.push_back(ip4(t));
    return out;
}

TEST(RoutedAddress, FirstAddressThatAnyPrefixContains) {
    struct Case {
        const char* name;
        std::vector<net::Ip4> addresses;
        Prefixes prefixes;
        const char* chosen;  // nullptr: none, the destination goes directly
    };
    const std::vector<Case> cases = {
        {"unrouted first, routed second", ip4s({"192.0.2.7", "10.1.4.4"}),
         prefixList({"10.1.0.0/16"}), "10.1.4.4"},
        {"first routed wins over a later one", ip4s({"10.1.4.4", "10.1.9.9"}),
         prefixList({"10.1.9.0/24", "10.1.0.0/16"}), "10.1.4.4"},
        {"host bits in the prefix do not matter", ip4s({"10.1.200.1"}),
         prefixList({"10.1.2.3/16"}), "10.1.200.1"},
        {"a partial byte of the length", ip4s({"10.1.127.1", "10.1.128.1"}),
         prefixList({"10.1.128.0/17"}), "10.1.128.1"},
        {"0.0.0.0/0 routes every address", ip4s({"203.0.113.9"}), prefixList({"0.0.0.0/0"}),
         "203.0.113.9"},
        {"a /32 routes only its address", ip4s({"10.0.0.2", "10.0.0.1"}),
         prefixList({"10.0.0.1/32"}), "10.0.0.1"},
        {"an IPv6 prefix never routes IPv4", ip4s({"10.1.2.3"}),
         prefixList({"::/0", "::ffff:10.1.0.0/112"}), nullptr},
        {"no prefix contains any address", ip4s({"192.0.2.7", "198.51.100.1"}),
         prefixList({"10.0.0.0/8"}), nullptr},
        {"no addresses", {}, prefixList({"0.0.0.0/0"}), nullptr},
        {"no prefixes", ip4s({"10.1.2.3"}), {}, nullptr},
    };
    for (const auto& c : cases) {
        const auto chosen = routedAddress(c.addresses, c.prefixes);
        if (c.chosen == nullptr) {
            EXPECT_FALSE(chosen.has_value()) << c.name;
        } else {
            ASSERT_TRUE(chosen.has_value()) << c.name;
            EXPECT_EQ(*chosen, ip4(c.chosen)) << c.name;
        }
    }
}

// Texts that are not host:port, or whose port is not a 16-bit decimal number: dial fails
// and contacts nobody, though every address would be routed to a network that records dials.
TEST(Dial, MalformedTextFailsWithoutContact) {
    auto network = std::make_shared<FakeTunnelNet>();
    InstalledTunnel installed(network, prefixList({"0.0.0.0/0"}));
    const char* texts[] = {
        "10.1.2.3",          // no colon
        "10.1.2.3:",         // empty port
        "10.1.2.3:http",     // a service name
        "10.1.2.3:65536",    // above 16 bits
        "10.1.2.3:99999999999999999999",
        "10.1.2.3:+80",      // a sign
        "10.1.2.3:-1",
        "10.1.2.3: 80",      // a blank
        "10.1.2.3:8o",       // a letter
        "::1:80",            // IPv6 without brackets
        "a:b:80",
        "[10.1.2.3:80",      // "]" missing
        "[10.1.2.3]",        // "]" ends the text
        "[10.1.2.3]x:80",    // "]" followed by something else than the last colon
        "[10.1.2.3]:80]",    // a second "]"
        "x[10.1.2.3]:80",    // "[" not first
        "10.1.2.3:[80]",     // brackets in the port
        "[[10.1.2.3]]:80",
    };
    for (const char* text : texts) {
        auto result = dial(Clock::now() + std::chrono::seconds(5), text);
        EXPECT_FALSE(result.ok()) << text;
    }
    EXPECT_TRUE(network->dialled().empty());
}

// Where dial goes for well-formed texts: the routed address as dotted text and the port
// without leading zeros through the tunnel, or nothing through it.
TEST(Dial, RoutedAddressesGoThroughTheTunnelAsDottedTextAndPort) {
    struct Case {
        const char* hostport;
        Prefixes prefixes;
        const char* throughTunnel;  // nullptr: not through the tunnel
    };
    const std::vector<Case> cases = {
        {"10.1.2.3:0443", prefixList({"10.1.0.0/16"}), "10.1.2.3:443"},
        {"10.1.2.3:0", prefixList({"10.1.0.0/16"}), "10.1.2.3:0"},
        {"10.1.2.3:65535", prefixList({"10.1.0.0/16"}), "10.1.2.3:65535"},
        {"[::ffff:10.1.2.3]:443", prefixList({"10.1.0.0/16"}), "10.1.2.3:443"},
        {"[10.1.2.3]:443", prefixList({"10.1.0.0/16"}), "10.1.2.3:443"},
        {"10.1.200.9:80", prefixList({"192.168.0.0/16", "10.1.2.3/16"}), "10.1.200.9:80"},
        {"127.0.0.1:1", prefixList({"0.0.0.0/0"}), "127.0.0.1:1"},
        // An IPv6 destination has no IPv4 address: directly, even under an IPv6 prefix.
        {"[::1]:1", prefixList({"::/0", "0.0.0.0/0"}), nullptr},
        {"10.2.0.1:1", prefixList({"10.1.0.0/16"}), nullptr},
        {":1", prefixList({"0.0.0.0/0"}), nullptr},
    };
    for (const auto& c : cases) {
        auto network = std::make_shared<FakeTunnelNet>();
        InstalledTunnel installed(network, c.prefixes);
        auto result = dial(Clock::now() + std::chrono::seconds(5), c.hostport);
        const auto dialled = network->dialled();
        if (c.throughTunnel == nullptr) {
            EXPECT_TRUE(dialled.empty()) << c.hostport;
        } else {
            ASSERT_EQ(dialled.size(), 1u) << c.hostport;
            EXPECT_EQ(dialled[0], c.throughTunnel) << c.hostport;
            // The tunnel's error comes back unchanged; there is no direct second try.
            ASSERT_FALSE(result.ok()) << c.hostport;
            EXPECT_EQ(result.error().message, "fake tunnel refused") << c.hostport;
        }
    }
}

TEST(Dial, RoutedAddressWithoutTunnelIsNotRunning) {
    testing::Target target;
    InstalledTunnel installed(nullptr, prefixList({"127.0.0.0/8"}));
    auto result = dial(Clock::now() + std::chrono::seconds(5),
                       "127.0.0.1:" + std::to_string(target.port()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the VPN is not running");
    EXPECT_EQ(target.accepted(), 0);
}

// Unrouted destinations reach the operating system's sockets with the text unchanged: an
// address, a bracketed address and an empty host (the local machine), also with no tunnel.
TEST(Dial, UnroutedDestinationsConnectDirectly) {
    testing::Target target;
    const auto port = std::to_string(target.port());
    for (const std::string& text : {"127.0.0.1:" + port, "[127.0.0.1]:" + port, ":" + port,
                                    "127.0.0.1:000" + port}) {
        for (bool running : {true, false}) {
            auto network = std::make_shared<FakeTunnelNet>();
            InstalledTunnel installed(running ? network : nullptr,
                                      running ? prefixList({"10.0.0.0/8"}) : Prefixes{});
            auto result = dial(Clock::now() + std::chrono::seconds(5), text);
            ASSERT_TRUE(result.ok()) << text << ": " << result.error().message;
            EXPECT_EQ(testing::readSome(*result.value(), testing::Target::greeting.size()),
                      testing::Target::greeting)
                << text;
            result.value()->close();
            EXPECT_TRUE(network->dialled().empty()) << text;
        }
    }
}

TEST(Dial, DirectFailuresComeBack) {
    InstalledTunnel installed(nullptr, {});
    const auto port = std::to_string(testing::closedPort());
    for (const std::string& text : {"127.0.0.1:" + port, "[::1]:" + port}) {
        auto result = dial(Clock::now() + std::chrono::seconds(10), text);
        EXPECT_FALSE(result.ok()) << text;
    }
}

}  // namespace
}  // namespace corvel::tunnel
