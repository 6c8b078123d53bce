// The 30-second client deadline of both proxies, counted from the handler's start: a client
// that trickles its greeting, and one that sends nothing, are cut off without a reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "corvel/tunnel/handlers.hpp"
#include "loopback.hpp"

namespace corvel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;

struct Outcome {
    std::string received;
    Clock::duration open;
};

// Connects, lets `talk` run beside the read, and reads until the handler closes.
template <class Talk>
Outcome serveUntilClosed(void (*handler)(std::shared_ptr<net::Connection>), Talk talk) {
    testing::HandlerServer server(handler);
    auto client = testing::connectLoopback(server.port());
    if (!client) return {"no connection", {}};
    client->setDeadline(Clock::now() + 120s);
    const auto start = Clock::now();
    std::atomic<bool> closed{false};
    std::thread talker([&] { talk(*client, closed); });
    Outcome out{testing::readUntilClosed(*client), Clock::now() - start};
    closed = true;
    talker.join();
    client->close();
    return out;
}

TEST(ClientDeadline, SocksClientThatTricklesIsCutOffWithoutReply) {
    auto out = serveUntilClosed(socksOne, [](net::Connection& c, std::atomic<bool>& closed) {
        // 255 method bytes announced, one a second: never complete within 30 seconds.
        c.write(bytesOf(std::string("\x05\xff", 2)));
        for (int i = 0; i < 90 && !closed; ++i) {
            if (c.write(bytesOf("\x01"))) return;
            std::this_thread::sleep_for(1s);
        }
    });
    EXPECT_EQ(out.received, "");
    EXPECT_GE(out.open, 29s);
    EXPECT_LT(out.open, 90s);
}

TEST(ClientDeadline, HttpClientThatSendsNothingIsCutOffWithoutReply) {
    auto out = serveUntilClosed(proxyOne, [](net::Connection&, std::atomic<bool>&) {});
    EXPECT_EQ(out.received, "");
    EXPECT_GE(out.open, 29s);
    EXPECT_LT(out.open, 90s);
}

}  // namespace
}  // namespace corvel::tunnel
