// The relay over real loopback TCP connections, with a buffered reader that holds bytes the
// client sent right behind its request, as the proxies leave them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "corvel/platform/net/buffered_reader.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "corvel/tunnel/relay.hpp"

namespace corvel::tunnel {
namespace {

using Conn = std::shared_ptr<net::Connection>;

// Both ends of one loopback TCP connection: the dialled one and the accepted one.
std::pair<Conn, Conn> tcpPair() {
    auto listener = net::listenTcp("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    if (!listener) return {};
    auto port = listener.value()->port();
    EXPECT_NE(port, 0);
    auto dialled = net::dialTcp("127.0.0.1:" + std::to_string(port),
                                Clock::now() + std::chrono::seconds(10));
    auto accepted = listener.value()->accept();
    listener.value()->close();
    EXPECT_TRUE(dialled.ok() && accepted.ok());
    if (!dialled || !accepted) return {};
    return {dialled.value(), accepted.value()};
}

Status send(const Conn& c, const std::string& text) {
    return c->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads until n bytes or the end of the stream.
std::string receive(const Conn& c, std::size_t n) {
    std::string out;
    c->setDeadline(Clock::now() + std::chrono::seconds(10));
    std::uint8_t buf[4096];
    while (out.size() < n) {
        auto got = c->read(std::span(buf, std::min(sizeof buf, n - out.size())));
        if (!got || got.value() == 0) break;
        out.append(reinterpret_cast<char*>(buf), got.value());
    }
    return out;
}

// True when the connection's stream ends (or it is reset) before the deadline.
bool ends(const Conn& c) {
    c->setDeadline(Clock::now() + std::chrono::seconds(10));
    std::uint8_t b;
    auto got = c->read(std::span(&b, 1));
    return !got || got.value() == 0;
}

TEST(LoopbackRelay, HeldBytesFirstThenBothWaysUntilTheFirstEnd) {
    auto [user, client] = tcpPair();
    auto [target, server] = tcpPair();
    ASSERT_TRUE(user && server);

    // The request head and the bytes right behind it arrive together.
    ASSERT_FALSE(send(user, "REQUEST\r\nearly "));
    auto reader = std::make_shared<net::BufferedReader>(client);
    auto line = reader->readLine();
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(line.value(), "REQUEST");

    std::atomic<bool> returned{false};
    std::thread handler([&, client = client, target = target] {
        pipe(client, reader, target);
        target->close();
        client->close();
        returned = true;
    });
    EXPECT_EQ(receive(server, 6), "early ");
    ASSERT_FALSE(send(user, "later"));
    EXPECT_EQ(receive(server, 5), "later");
    ASSERT_FALSE(send(server, "reply"));
    EXPECT_EQ(receive(user, 5), "reply");
    EXPECT_FALSE(returned);

    // The target ends first: the relay closes both, and the client's side sees the end.
    server->close();
    EXPECT_TRUE(ends(user));
    handler.join();
    EXPECT_TRUE(returned);
    user->close();
}

TEST(LoopbackRelay, CloseOfTheClientEndsARelayWithoutTraffic) {
    auto [user, client] = tcpPair();
    auto [target, server] = tcpPair();
    ASSERT_TRUE(user && server);
    std::thread handler([client = client, target = target] {
        pipe(client, client, target);
        target->close();
        client->close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->close();  // what a teardown does through the registry
    EXPECT_TRUE(ends(server));
    handler.join();
    user->close();
    server->close();
}

}  // namespace
}  // namespace corvel::tunnel
