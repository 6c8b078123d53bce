// The HTTP CONNECT handler over real loopback connections: its three fixed replies, the
// heads it refuses without a word, the Host field for a target that begins with "/", and
// bytes sent behind the head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/tunnel/handlers.hpp"
#include "fake_tunnel.hpp"
#include "loopback.hpp"

namespace corvel::tunnel {
namespace {

using testing::bytesOf;
using testing::closedAfter;
using testing::HandlerServer;

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string notAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

testing::Reply exchange(const std::string& sent) { return testing::exchangeWith(proxyOne, sent); }

TEST(ProxyOne, RefusalsAndFailuresEndTheConnection) {
    testing::Target target;
    const auto port = std::to_string(target.port());
    const auto refused = std::to_string(testing::closedPort());
    struct Case {
        const char* name;
        std::string sent;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"GET", "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
         notAllowed},
        {"lower-case connect", "connect 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", notAllowed},
        {"CONNECTX", "CONNECTX 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", notAllowed},
        {"no port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", badGateway},
        {"empty port", "CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n", badGateway},
        {"port above 65535", "CONNECT 127.0.0.1:65536 HTTP/1.1\r\n\r\n", badGateway},
        {"refused", "CONNECT 127.0.0.1:" + refused + " HTTP/1.1\r\n\r\n", badGateway},
        {"slash target without Host", "CONNECT /x HTTP/1.1\r\n\r\n", badGateway},
        {"port with a letter", "CONNECT 127.0.0.1:8o HTTP/1.1\r\n\r\n", ""},
        {"two Host fields", "CONNECT /x HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", ""},
        {"bad version", "CONNECT 127.0.0.1:" + port + " HTTP/11\r\n\r\n", ""},
        {"double blank", "CONNECT  127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", ""},
        {"head cut short", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nX-A: b\r\n", ""},
        {"nothing at all", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.sent), closedAfter(c.received)) << c.name;
    EXPECT_EQ(target.accepted(), 0);
}

// A second request behind a 405 is never read: the connection closes after the one reply.
TEST(ProxyOne, OneRequestPerConnection) {
    testing::Target target;
    const auto port = std::to_string(target.port());
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\nCONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n"),
              closedAfter(notAllowed));
    EXPECT_EQ(target.accepted(), 0);
}

// Authority form, a "/" target with its Host field, version 1.0 and extra fields: 200, then
// the bytes behind the head reach the target ahead of later ones, and the target's come back.
TEST(ProxyOne, ConnectsAndRelaysBytesBehindTheHeadFirst) {
    testing::Target target;
    const auto port = std::to_string(target.port());
    const std::vector<std::string> heads = {
        "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1:000" + port + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
        "CONNECT /some/path HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
        "CONNECT 127.0.0.1:" + port +
            " HTTP/1.0\r\nProxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
            "Content-Length: 5\r\n\r\n",
    };
    int n = 0;
    for (const auto& head : heads) {
        const auto before = target.received().size();
        HandlerServer server(proxyOne);
        auto client = testing::connectLoopback(server.port());
        ASSERT_TRUE(client);
        client->write(bytesOf(head + "ahead|"));
        const std::string expected = established + std::string(testing::Target::greeting);
        EXPECT_EQ(testing::readSome(*client, expected.size()), expected) << head;
        client->write(bytesOf("after;"));
        EXPECT_EQ(target.receivedAtLeast(before + 12).substr(before), "ahead|after;") << head;
        client->close();
        ++n;
    }
    EXPECT_EQ(target.accepted(), n);
}

TEST(ProxyOne, RoutedAddressWithoutTunnelIs502) {
    testing::InstalledTunnel stopped(nullptr, testing::prefixList({"127.0.0.0/8"}));
    testing::Target target;
    EXPECT_EQ(exchange("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n"),
              closedAfter(badGateway));
    EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace corvel::tunnel
