// The 30-second client deadline of both proxies, counted from the handler's start: a client
// that trickles its greeting, and one that sends nothing, are cut off without a reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Connected at once, then idle past the 30 seconds: the relay still carries bytes both ways,
// since the deadline is lifted before the success reply. Both proxies side by side.
TEST(ClientDeadline, RelayOutlivesTheClientDeadline) {
    testing::Target target;
    const auto port = static_cast<std::uint16_t>(target.port());
    const std::string socksRequest =
        std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
        std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    const std::string socksReply =
        std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    const std::string connectHead = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

    struct Run {
        void (*handler)(std::shared_ptr<net::Connection>);
        std::string request, reply, word;
        std::string greeted, echoed;
    };
    std::vector<Run> runs = {{socksOne, socksRequest, socksReply, "socks;"},
                             {proxyOne, connectHead, established, "http!;"}};
    std::vector<std::thread> threads;
    for (auto& run : runs) {
        threads.emplace_back([&run] {
            testing::HandlerServer server(run.handler);
            auto client = testing::connectLoopback(server.port());
            if (!client) return;
            client->setDeadline(Clock::now() + 120s);
            client->write(bytesOf(run.request));
            run.greeted = testing::readSome(*client, run.reply.size() + testing::Target::greeting.size());
            std::this_thread::sleep_for(32s);
            if (!client->write(bytesOf(run.word))) run.echoed = "sent";
            client->close();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& run : runs) {
        EXPECT_EQ(run.greeted, run.reply + std::string(testing::Target::greeting)) << run.word;
        EXPECT_EQ(run.echoed, "sent") << run.word;
    }
    const auto received = target.receivedAtLeast(12);
    EXPECT_NE(received.find("socks;"), std::string::npos) << received;
    EXPECT_NE(received.find("http!;"), std::string::npos) << received;
}

}  // namespace
}  // namespace corvel::tunnel
