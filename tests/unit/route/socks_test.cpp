// The SOCKS5 handler over real loopback connections: every reply record and every way the
// exchange ends, the target text, and bytes sent ahead of the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/target_text.hpp"
#include "fake_tunnel.hpp"
#include "loopback.hpp"

namespace corvel::tunnel {
namespace {

using testing::bytesOf;
using testing::closedAfter;
using testing::FakeTunnelNet;
using testing::InstalledTunnel;
using testing::prefixList;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string portBytes(std::uint16_t port) { return bytes({port >> 8, port & 0xff}); }

std::string replyRecord(int rep) { return bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

const std::string selection = bytes({5, 0});
const std::string greeting = bytes({5, 1, 0});

TEST(SocksTargetText, HostsAndJoining) {
    struct Case {
        std::vector<std::uint8_t> address;
        const char* host;
    };
    const std::vector<Case> addresses = {
        {{10, 1, 2, 3}, "10.1.2.3"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
        {{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fd77::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 1, 2, 3}, "::fffe:a01:203"},
        {{0xAB, 0xCD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abcd:1::"},
    };
    for (const auto& c : addresses) EXPECT_EQ(addressHost(c.address), c.host) << c.host;

    struct Join {
        std::string host;
        std::uint16_t port;
        const char* text;
    };
    const std::vector<Join> joins = {
        {"10.1.2.3", 443, "10.1.2.3:443"},
        {"::1", 80, "[::1]:80"},
        {"example.test", 0, "example.test:0"},
        {"", 8080, ":8080"},
        {"a:b", 65535, "[a:b]:65535"},  // a name with a colon is bracketed too
        {"x y\x01", 1, "x y\x01:1"},
    };
    for (const auto& j : joins) EXPECT_EQ(targetText(j.host, j.port), j.text) << j.text;
}

using testing::HandlerServer;

testing::Reply exchange(const std::string& sent) { return testing::exchangeWith(socksOne, sent); }

TEST(SocksOne, RefusalsAndFailureRepliesEndTheConnection) {
    testing::Target target;
    const auto refused = testing::closedPort();
    struct Case {
        const char* name;
        std::string sent;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"SOCKS4 greeting", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
        {"greeting cut short", bytes({5}), ""},
        {"methods cut short", bytes({5, 3, 0}), ""},
        {"request version 4", greeting + bytes({4, 1, 0, 1, 127, 0, 0, 1}) + portBytes(80),
         selection},
        {"request cut short", greeting + bytes({5, 1, 0}), selection},
        {"BIND, trailing bytes unread", greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
         selection + replyRecord(7)},
        {"UDP ASSOCIATE", greeting + bytes({5, 3, 0, 1}), selection + replyRecord(7)},
        {"command 0", greeting + bytes({5, 0, 0, 1}), selection + replyRecord(7)},
        {"command before address type", greeting + bytes({5, 2, 0, 5}),
         selection + replyRecord(7)},
        {"address type 0", greeting + bytes({5, 1, 0, 0, 1, 2, 3, 4}), selection + replyRecord(8)},
        {"address type 2", greeting + bytes({5, 1, 0, 2}), selection + replyRecord(8)},
        {"address type 5", greeting + bytes({5, 1, 0, 5}), selection + replyRecord(8)},
        {"address type 255", greeting + bytes({5, 1, 0, 255}), selection + replyRecord(8)},
        {"IPv4 address cut short", greeting + bytes({5, 1, 0, 1, 127, 0}), selection},
        {"IPv6 address cut short", greeting + bytes({5, 1, 0, 4, 0, 0, 0}), selection},
        {"name length missing", greeting + bytes({5, 1, 0, 3}), selection},
        {"name cut short", greeting + bytes({5, 1, 0, 3, 9}) + "local", selection},
        {"port cut short", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), selection},
        {"refused target", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(refused),
         selection + replyRecord(5)},
        {"malformed name", greeting + bytes({5, 1, 0, 3, 4}) + "a]b[" + portBytes(80),
         selection + replyRecord(5)},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.sent), closedAfter(c.received)) << c.name;
    EXPECT_EQ(target.accepted(), 0);
}

// Requests that reach the target directly, by each address type, offered methods that do not
// hold "no authentication", and a reserved byte that is not 0.
TEST(SocksOne, ConnectsByEveryAddressType) {
    testing::Target target;
    const auto port = portBytes(target.port());
    const std::string loopbackV4 = bytes({127, 0, 0, 1});
    const std::string mappedV4 = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
    const std::vector<std::string> requests = {
        greeting + bytes({5, 1, 0, 1}) + loopbackV4 + port,
        bytes({5, 0}) + bytes({5, 1, 0, 1}) + loopbackV4 + port,
        bytes({5, 2, 2, 1}) + bytes({5, 1, 0x7f, 1}) + loopbackV4 + port,
        greeting + bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port,
        greeting + bytes({5, 1, 0, 3, 11}) + "[127.0.0.1]" + port,
        greeting + bytes({5, 1, 0, 4}) + mappedV4 + port,
        greeting + bytes({5, 1, 0, 3, 0}) + port,  // an empty name: the local machine
    };
    int n = 0;
    for (const auto& request : requests) {
        HandlerServer server(socksOne);
        auto client = testing::connectLoopback(server.port());
        ASSERT_TRUE(client);
        client->write(bytesOf(request));
        const std::string expected = selection + replyRecord(0) + std::string(testing::Target::greeting);
        EXPECT_EQ(testing::readSome(*client, expected.size()), expected) << "request " << n;
        client->close();
        ++n;
    }
    EXPECT_EQ(target.accepted(), n);
}

// Greeting, request and payload in one piece: the payload reaches the target first, then
// what the client sends after the reply; the target's bytes come back; the client's end ends
// the relay and closes the target.
TEST(SocksOne, BytesSentAheadAreRelayedFirst) {
    testing::Target target;
    HandlerServer server(socksOne);
    auto client = testing::connectLoopback(server.port());
    ASSERT_TRUE(client);
    client->write(bytesOf(greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1}) +
                          portBytes(target.port()) + "ahead|"));
    const std::string expected = selection + replyRecord(0) + std::string(testing::Target::greeting);
    ASSERT_EQ(testing::readSome(*client, expected.size()), expected);
    client->write(bytesOf("after"));
    EXPECT_EQ(target.receivedAtLeast(11), "ahead|after");
    client->close();
}

// Routed destinations through the tunnel's network: by IPv4, by the IPv4-mapped form, and a
// routed address while no tunnel runs (REP 5).
TEST(SocksOne, RoutedDestinationsUseTheTunnel) {
    testing::Target target;
    auto network = std::make_shared<FakeTunnelNet>(target.port());
    const std::string request443v4 = greeting + bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb});
    const std::string request443mapped =
        greeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 1, 0xbb});
    const std::string expected = selection + replyRecord(0) + std::string(testing::Target::greeting);
    {
        InstalledTunnel installed(network, prefixList({"10.1.0.0/16"}));
        for (const auto& request : {request443v4, request443mapped}) {
            HandlerServer server(socksOne);
            auto client = testing::connectLoopback(server.port());
            ASSERT_TRUE(client);
            client->write(bytesOf(request));
            EXPECT_EQ(testing::readSome(*client, expected.size()), expected);
            client->close();
        }
    }
    EXPECT_EQ(network->dialled(), (std::vector<std::string>{"10.1.2.3:443", "10.1.2.3:443"}));
    InstalledTunnel stopped(nullptr, prefixList({"10.1.0.0/16"}));
    EXPECT_EQ(exchange(request443v4), closedAfter(selection + replyRecord(5)));
}

}  // namespace
}  // namespace corvel::tunnel
