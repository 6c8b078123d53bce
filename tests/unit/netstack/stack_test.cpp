// The tunnel's stack against a second lwIP interface in the same process: the stack thread,
// interfaces coming and going, and the Connection's reads, writes, deadlines and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvel/platform/netstack/stack.hpp"
#include "lwip_peer.hpp"

namespace corvel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::LwipPeer;
using testing::Serve;

net::IpAddr addr(const char* text) { return net::parseAddress(text).value(); }

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

// Far enough that only a hang reaches it; the test's own time-out ends a hang sooner.
Deadline later() { return Clock::now() + 60s; }

bool has(const Status& s, const std::string& text) {
    return s && s->message.find(text) != std::string::npos;
}

std::string messageOf(const Result<std::shared_ptr<net::Connection>>& r) {
    return r ? std::string("connected") : r.error().message;
}

void writeText(net::Connection& c, const std::string& text) {
    auto s = c.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_FALSE(s) << s->message;
}

std::string readExactly(net::Connection& c, std::size_t n) {
    std::string out;
    std::uint8_t buf[4096];
    while (out.size() < n) {
        auto r = c.read({buf, std::min(sizeof buf, n - out.size())});
        if (!r || *r == 0) break;
        out.append(reinterpret_cast<char*>(buf), *r);
    }
    return out;
}

struct Pair {
    Stack stack;
    std::unique_ptr<LwipPeer> peer;
    std::string echo;     // target of the echo server
    std::string closing;  // target of a server that closes at once
    std::string unused;   // a port where nothing listens
};

// Each pair listens on ports of its own: the far end keeps earlier pairs' connections in
// TIME_WAIT on its address, which would hold their ports.
Pair makePair(const char* ours, const char* theirs) {
    static std::atomic<std::uint16_t> nextPort{7000};
    std::uint16_t port = nextPort.fetch_add(3);
    auto stack = createStack(addr(ours), 1420);
    EXPECT_TRUE(stack.ok()) << stack.error().message;
    auto peer = std::make_unique<LwipPeer>(addr(theirs), stack.value());
    peer->listen(port, Serve::echo);
    peer->listen(port + 1, Serve::closeAtOnce);
    auto target = [&](int p) { return net::joinHostPort(theirs, static_cast<std::uint16_t>(p)); };
    return Pair{std::move(stack.value()), std::move(peer), target(port), target(port + 1),
                target(port + 2)};
}

// More rounds than lwIP has interface numbers, so that numbers are reused.
TEST(NetstackLifecycle, InterfacesComeAndGoManyTimes) {
    for (int round = 0; round < 150; ++round) {
        for (const char* address : {"10.77.0.2", "fd77::2"}) {
            auto stack = createStack(addr(address), 1420);
            ASSERT_TRUE(stack.ok()) << stack.error().message;
            EXPECT_EQ(stack->tun->mtu(), 1420);
            stack->tun->close();
            stack->tun->close();  // a second close does nothing
            auto r = stack->network->dial(std::string(address).find(':') == std::string::npos
                                              ? "10.77.0.1:7000"
                                              : "[fd77::1]:7000",
                                          later());
            EXPECT_FALSE(r.ok());
            EXPECT_NE(messageOf(r).find("tunnel is closed"), std::string::npos) << messageOf(r);
        }
    }
}

TEST(NetstackLifecycle, RejectsAnMtuTheStackCannotCarry) {
    struct Case { const char* address; int mtu; bool ok; };
    for (auto c : std::vector<Case>{{"10.77.0.2", 0, false}, {"10.77.0.2", -1, false},
                                    {"10.77.0.2", 575, false}, {"10.77.0.2", 576, true},
                                    {"10.77.0.2", 65536, false}, {"fd77::2", 1279, false},
                                    {"fd77::2", 1280, true}, {"fd77::2", 9000, true}}) {
        auto stack = createStack(addr(c.address), c.mtu);
        EXPECT_EQ(stack.ok(), c.ok) << c.address << " mtu " << c.mtu;
        if (stack) stack->tun->close();
    }
}

TEST(NetstackDial, FailsAtOnceForTargetsItCannotReach) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    struct Case { const char* target; const char* error; };
    for (auto c : std::vector<Case>{
             {"routed.test:7000", "no DNS servers"},
             {"[fd77::1]:7000", "no route to host"},
             {"[::ffff:10.77.0.1]:7000", "no route to host"},
             {"10.77.0.1", "missing port"},
             {"", "missing port"},
             {":7000", "missing host"},
             {"10.77.0.1:65536", "invalid port"},
             {"10.77.0.1:+80", "invalid port"},
             {"fd77::1:7000", "too many colons"},
             {"[fd77::1:7000", "missing ']'"},
             {"[10.77.0.1]:7000", "invalid IPv6"},
         }) {
        auto started = Clock::now();
        auto r = p.stack.network->dial(c.target, later());
        EXPECT_FALSE(r.ok()) << c.target;
        EXPECT_NE(messageOf(r).find(c.error), std::string::npos) << c.target << ": " << messageOf(r);
        EXPECT_LT(Clock::now() - started, 10s) << c.target;
    }
}

TEST(NetstackDial, ReportsRefusalAndTimeOut) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    // Port 0 is a port like any other: the far end is asked, and refuses.
    for (const std::string& target : {p.unused, std::string("10.77.0.1:0")}) {
        auto refused = p.stack.network->dial(target, later());
        EXPECT_NE(messageOf(refused).find("connection refused"), std::string::npos)
            << target << ": " << messageOf(refused);
    }

    // Nobody holds 10.77.0.9: the SYN goes unanswered until the deadline.
    auto silent = p.stack.network->dial("10.77.0.9:7000", in(300ms));
    EXPECT_NE(messageOf(silent).find("i/o timeout"), std::string::npos) << messageOf(silent);

    auto passed = p.stack.network->dial(p.echo, Clock::now() - 1s);
    EXPECT_NE(messageOf(passed).find("i/o timeout"), std::string::npos) << messageOf(passed);
}

// Data in both directions at once, with a pattern that shows loss, duplication or reordering.
void echoPattern(const char* ours, const char* theirs, std::size_t total) {
    Pair p = makePair(ours, theirs);
    auto conn = p.stack.network->dial(p.echo, later());
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    auto c = conn.value();
    auto writer = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> chunk(32 * 1024);
        for (std::size_t sent = 0; sent < total;) {
            std::size_t n = std::min(chunk.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
            if (auto s = c->write({chunk.data(), n})) return s->message;
            sent += n;
        }
        return std::string();
    });
    std::vector<std::uint8_t> buf(32 * 1024);
    std::size_t got = 0, wrong = 0;
    while (got < total) {
        auto r = c->read(buf);
        ASSERT_TRUE(r.ok()) << r.error().message << " after " << got;
        ASSERT_GT(*r, 0u) << "end of stream after " << got;
        for (std::size_t i = 0; i < *r; ++i)
            if (buf[i] != static_cast<std::uint8_t>((got + i) % 251)) ++wrong;
        got += *r;
    }
    EXPECT_EQ(writer.get(), "");
    EXPECT_EQ(got, total);
    EXPECT_EQ(wrong, 0u);
    c->close();
}

TEST(NetstackConnection, EchoesDataBothWaysIntactOverIpv4) {
    echoPattern("10.77.0.2", "10.77.0.1", 16 * 1024 * 1024);
}

TEST(NetstackConnection, EchoesDataBothWaysIntactOverIpv6) {
    echoPattern("fd77::2", "fd77::1", 4 * 1024 * 1024);
}

TEST(NetstackConnection, ReadsTheEndOfTheStreamWhenTheFarEndCloses) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    auto c = p.stack.network->dial(p.closing, later());
    ASSERT_TRUE(c.ok()) << c.error().message;
    std::uint8_t buf[16];
    auto r = c.value()->read(buf);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 0u);
}

TEST(NetstackConnection, CloseFromAnotherThreadFailsABlockedReadAndLaterCalls) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    auto c = p.stack.network->dial(p.echo, later()).value();
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[16];
        return c->read(buf);
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // nothing to read yet
    c->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("closed"), std::string::npos) << r.error().message;
    EXPECT_TRUE(has(c->write(std::vector<std::uint8_t>(10)), "closed"));
    c->close();  // harmless
    std::uint8_t buf[4];
    EXPECT_FALSE(c->read(buf).ok());
}

TEST(NetstackConnection, DeadlineFailsPendingAndLaterCallsUntilCleared) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    auto c = p.stack.network->dial(p.echo, later()).value();
    std::uint8_t buf[16];

    // A deadline set while a read waits ends that read.
    auto reader = std::async(std::launch::async, [&] { return c->read(buf); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    c->setDeadline(in(100ms));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos);

    // Once passed, reads and writes fail at once.
    EXPECT_FALSE(c->read(buf).ok());
    EXPECT_TRUE(has(c->write(std::vector<std::uint8_t>(4, 'x')), "i/o timeout"));

    // Cleared, the connection works again; a later deadline that is not reached changes nothing.
    c->clearDeadline();
    writeText(*c, "ping");
    EXPECT_EQ(readExactly(*c, 4), "ping");
    c->setDeadline(later());
    writeText(*c, "pong");
    EXPECT_EQ(readExactly(*c, 4), "pong");

    // A deadline in the past fails at once, even with data waiting.
    writeText(*c, "more");
    std::this_thread::sleep_for(50ms);
    c->setDeadline(Clock::now() - 1s);
    EXPECT_FALSE(c->read(buf).ok());
    c->clearDeadline();
    EXPECT_EQ(readExactly(*c, 4), "more");
}

TEST(NetstackConnection, ClosingTheInterfaceAbortsEveryConnectionAndLaterDials) {
    Pair p = makePair("10.77.0.2", "10.77.0.1");
    auto a = p.stack.network->dial(p.echo, later()).value();
    auto b = p.stack.network->dial(p.echo, later()).value();
    writeText(*b, "hello");
    EXPECT_EQ(readExactly(*b, 5), "hello");
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[16];
        return a->read(buf);
    });
    // A writer stuck on a full window: the echo is never read, so both windows fill.
    auto writer = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> big(8 * 1024 * 1024);
        return b->write(big);
    });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);

    p.stack.tun->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("aborted"), std::string::npos) << r.error().message;
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(has(writer.get(), "aborted"));

    auto again = p.stack.network->dial(p.echo, later());
    EXPECT_FALSE(again.ok());
    a->close();
    b->close();
}

}  // namespace
}  // namespace corvel::netstack
