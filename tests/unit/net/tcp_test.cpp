#include "corvel/platform/net/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvel/platform/net/dialer.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_address.hpp"
#include "tests/unit/net/native_socket.hpp"

namespace corvel::net {
namespace {

using namespace std::chrono_literals;
using ConnPtr = std::shared_ptr<Connection>;

// Generous bound for "promptly": long enough for a loaded machine, short enough to tell a
// woken wait from a hang.
constexpr auto prompt = 10s;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string readExactly(Connection& c, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        auto got = c.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + done, n - done));
        if (!got || *got == 0) break;
        done += *got;
    }
    out.resize(done);
    return out;
}

// A listener on an ephemeral loopback port with one dialled connection and its accepted side.
struct Pair {
    std::shared_ptr<Listener> listener;
    ConnPtr dialled;
    ConnPtr accepted;
};

Pair connectedPair() {
    Pair p;
    auto l = listenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message);
    if (!l) return p;
    p.listener = *l;
    auto accepted = std::async(std::launch::async, [&] { return p.listener->accept(); });
    auto d = dialTcp("127.0.0.1:" + std::to_string(p.listener->port()), Clock::now() + 10s);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
    auto a = accepted.get();
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
    if (d) p.dialled = *d;
    if (a) p.accepted = *a;
    return p;
}

os::Socket nativeOf(const ConnPtr& c) {
    return *dynamic_cast<OsConnection&>(*c).nativeSocket();
}

TEST(Tcp, ListenDialAcceptAndTalkBothWays) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    EXPECT_FALSE(p.dialled->write(bytes("ping")));
    EXPECT_EQ(readExactly(*p.accepted, 4), "ping");
    EXPECT_FALSE(p.accepted->write(bytes("pong!")));
    EXPECT_EQ(readExactly(*p.dialled, 5), "pong!");

    // A close ends the stream for the other side; further use of the closed side fails.
    p.accepted->close();
    std::uint8_t b[8];
    auto end = p.dialled->read(b);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
    EXPECT_FALSE(p.accepted->read(b).ok());
    EXPECT_TRUE(p.accepted->write(bytes("x")));
    p.accepted->close();  // a second close does nothing
}

TEST(Tcp, EveryConnectionHasNoDelayAndKeepAlive) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    for (const auto& c : {p.dialled, p.accepted}) {
        const auto s = nativeOf(c);
        EXPECT_NE(testing::intOption(s, IPPROTO_TCP, TCP_NODELAY).value_or(0), 0);
        EXPECT_NE(testing::intOption(s, SOL_SOCKET, SO_KEEPALIVE).value_or(0), 0);
#ifndef _WIN32
        EXPECT_EQ(testing::intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(testing::intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
    }
}

TEST(Tcp, LargeDataBothWaysAtOnce) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    const std::size_t size = 32u << 20;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);

    // Each side writes everything while the other reads: one reader and one writer on each
    // connection at the same time.
    auto write1 = std::async(std::launch::async, [&] { return p.dialled->write(bytes(data)); });
    auto write2 = std::async(std::launch::async, [&] { return p.accepted->write(bytes(data)); });
    auto read1 = std::async(std::launch::async, [&] { return readExactly(*p.accepted, size); });
    auto read2 = std::async(std::launch::async, [&] { return readExactly(*p.dialled, size); });
    EXPECT_FALSE(write1.get());
    EXPECT_FALSE(write2.get());
    EXPECT_TRUE(read1.get() == data);
    EXPECT_TRUE(read2.get() == data);
}

TEST(Tcp, HalfCloseOfThePeerEndsOurReadsButNotOurWrites) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    EXPECT_FALSE(p.dialled->write(bytes("last words")));
    testing::shutdownSending(nativeOf(p.dialled));
    EXPECT_EQ(readExactly(*p.accepted, 10), "last words");
    std::uint8_t b[4];
    auto end = p.accepted->read(b);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
    EXPECT_FALSE(p.accepted->write(bytes("reply")));
    EXPECT_EQ(readExactly(*p.dialled, 5), "reply");
}

TEST(Tcp, CloseFromAnotherThreadEndsABlockedRead) {
    // Each side in turn, the other side staying open and silent.
    for (int side = 0; side < 2; ++side) {
        auto p = connectedPair();
        ASSERT_TRUE(p.dialled && p.accepted);
        const ConnPtr c = side == 0 ? p.dialled : p.accepted;
        auto pending = std::async(std::launch::async, [c] {
            std::uint8_t b[16];
            return c->read(b);
        });
        std::this_thread::sleep_for(100ms);
        c->close();
        ASSERT_EQ(pending.wait_for(prompt), std::future_status::ready);
        EXPECT_FALSE(pending.get().ok());
    }
}

TEST(Tcp, BlockedWriteEndsOnCloseOrAtTheDeadline) {
    // Nobody reads the accepted side, so the buffers fill and the write blocks.
    const std::string big(64u << 20, 'w');
    for (const bool byDeadline : {false, true}) {
        auto p = connectedPair();
        ASSERT_TRUE(p.dialled && p.accepted);
        if (byDeadline) p.dialled->setDeadline(Clock::now() + 300ms);
        auto pending = std::async(std::launch::async, [&] { return p.dialled->write(bytes(big)); });
        if (!byDeadline) {
            ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
            p.dialled->close();
        }
        ASSERT_EQ(pending.wait_for(prompt), std::future_status::ready);
        const auto failure = pending.get();
        ASSERT_TRUE(failure);
        if (byDeadline) EXPECT_NE(failure->message.find("timeout"), std::string::npos) << failure->message;
    }
}

TEST(Tcp, CloseEndsTheStreamInOrderAbortCutsIt) {
    // The accepted side fills the buffers towards a peer that is not reading (its write runs
    // into the deadline), and is then closed, by a thread blocked in a read on it or with
    // nobody inside. After close() the peer reads what was queued and then the end of the
    // stream; after abort() it sees a failure (a reset).
    const std::string big(64u << 20, 'w');
    for (const bool abortive : {false, true}) {
        for (const bool readerInside : {false, true}) {
            SCOPED_TRACE(std::string(abortive ? "abort" : "close") +
                         (readerInside ? ", reader inside" : ", nobody inside"));
            auto p = connectedPair();
            ASSERT_TRUE(p.dialled && p.accepted);
            p.accepted->setDeadline(Clock::now() + 300ms);
            EXPECT_TRUE(p.accepted->write(bytes(big)));
            p.accepted->clearDeadline();
            std::future<Result<std::size_t>> reader;
            if (readerInside) {
                reader = std::async(std::launch::async, [c = p.accepted] {
                    std::uint8_t b[16];
                    return c->read(b);
                });
                ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout);
            }
            abortive ? p.accepted->abort() : p.accepted->close();
            if (readerInside) ASSERT_EQ(reader.wait_for(prompt), std::future_status::ready);

            p.dialled->setDeadline(Clock::now() + prompt);
            std::vector<std::uint8_t> chunk(1 << 16);
            std::size_t received = 0;
            Result<std::size_t> last = std::size_t{0};
            while ((last = p.dialled->read(chunk)) && *last > 0) received += *last;
            EXPECT_LT(received, big.size());
            if (abortive) {
#ifndef _WIN32
                // Windows documents this close as a hard one that resets the connection, but
                // Wine, where these tests run, ends it in order: only Linux is checked.
                EXPECT_FALSE(last.ok()) << "an orderly end after " << received << " bytes";
#endif
            } else {
                ASSERT_TRUE(last.ok()) << last.error().message;
                EXPECT_GT(received, 0u);
            }
        }
    }
}

// The system reports a peer's reset to one call only. Whichever call takes it, every later
// read and write of the connection fails as a reset too: none reads an orderly end of stream,
// and no write fails as a mere broken pipe. A peer that ends in order still reads as an end.
TEST(Tcp, APeersResetFailsEveryLaterReadAndWrite) {
    enum class Step { Read, Write, TakeTheErrorOutside };
    struct Case {
        const char* name;
        bool reset;
        std::vector<Step> steps;
    };
    std::vector<Case> cases{
        {"a write takes the reset, then a read", true, {Step::Write, Step::Read, Step::Read}},
#ifndef _WIN32
        // Wine's Winsock reports a peer's reset to no read at all, only to writes: every
        // read reads an orderly end (Windows fails the first one), so this order is checked
        // on Linux only.
        {"a read takes the reset, then a write", true, {Step::Read, Step::Write, Step::Read}},
        // As in a relay, where the other direction's call took the error a moment before.
        {"another call takes the reset, then a read", true,
         {Step::TakeTheErrorOutside, Step::Read, Step::Write}},
#endif
        {"an orderly end", false, {Step::Read, Step::Read}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = connectedPair();
        ASSERT_TRUE(p.dialled && p.accepted);
        p.accepted->setDeadline(Clock::now() + prompt);
        if (c.reset) {
            // Closing with bytes unread makes the peer's system answer with a reset.
            ASSERT_FALSE(p.accepted->write(bytes("unread")));
            ASSERT_TRUE(testing::awaitEvents(nativeOf(p.dialled), POLLIN, 10000) & POLLIN);
        }
        p.dialled->close();
        // The peer's end has arrived. Linux shows a reset as a hang-up and an orderly end not;
        // Winsock shows a hang-up for both.
        const short shown = testing::awaitEvents(nativeOf(p.accepted), POLLIN, 10000);
        ASSERT_NE(shown, 0);
#ifndef _WIN32
        ASSERT_EQ((shown & (POLLHUP | POLLERR)) != 0, c.reset);
#endif
        for (const Step step : c.steps) {
            std::uint8_t b[16];
            if (step == Step::TakeTheErrorOutside) {
                EXPECT_EQ(testing::intOption(nativeOf(p.accepted), SOL_SOCKET, SO_ERROR).value_or(0),
                          testing::resetCode);
            } else if (!c.reset) {
                auto end = p.accepted->read(b);
                ASSERT_TRUE(end.ok()) << end.error().message;
                EXPECT_EQ(*end, 0u);
            } else {
                const char* what = step == Step::Read ? "read" : "write";
                const Status failure = step == Step::Read ? p.accepted->read(b).status()
                                                          : p.accepted->write(bytes("more"));
                EXPECT_EQ(failure.value_or(Error{"no failure"}).message,
                          os::socketError(what, testing::resetCode).message);
            }
        }
    }
}

TEST(Tcp, SecondReaderWaitsItsTurn) {
    // Two readers at once (more than the contract asks): each gets whole bytes, none lost.
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    auto readOne = [c = p.accepted] {
        std::uint8_t b[1];
        auto n = c->read(b);
        return n.ok() && *n == 1 ? static_cast<char>(b[0]) : '?';
    };
    auto first = std::async(std::launch::async, readOne);
    auto second = std::async(std::launch::async, readOne);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(p.dialled->write(bytes("ab")));
    ASSERT_EQ(first.wait_for(prompt), std::future_status::ready);
    ASSERT_EQ(second.wait_for(prompt), std::future_status::ready);
    const std::string got{first.get(), second.get()};
    EXPECT_TRUE(got == "ab" || got == "ba") << got;
}

TEST(Tcp, CloseRacesWithUseFromManyThreads) {
    // Reads, writes and closes at once, many times: no crash, no hang, every call returns.
    for (int round = 0; round < 50; ++round) {
        auto p = connectedPair();
        ASSERT_TRUE(p.dialled && p.accepted);
        auto reader = std::async(std::launch::async, [c = p.accepted] {
            std::uint8_t b[64];
            for (int i = 0; i < 1000; ++i) {
                auto n = c->read(b);
                if (!n || *n == 0) break;
            }
        });
        auto writer = std::async(std::launch::async, [c = p.dialled] {
            for (int i = 0; i < 1000; ++i) {
                if (c->write(bytes("0123456789"))) break;
            }
        });
        auto closer = std::async(std::launch::async, [&] {
            p.accepted->close();
            p.dialled->close();
        });
        p.accepted->close();
        ASSERT_EQ(reader.wait_for(prompt), std::future_status::ready);
        ASSERT_EQ(writer.wait_for(prompt), std::future_status::ready);
        closer.get();
    }
}

TEST(Tcp, DeadlinePassedSetAndCleared) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);
    std::uint8_t b[8];

    // A read still pending at the deadline fails with a time-out.
    p.accepted->setDeadline(Clock::now() + 200ms);
    auto r = p.accepted->read(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;

    // A passed deadline fails reads and writes at once, even with data waiting.
    EXPECT_FALSE(p.dialled->write(bytes("abc")));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(p.accepted->read(b).ok());
    EXPECT_TRUE(p.accepted->write(bytes("x")));

    // Cleared, the connection works again and nothing was lost.
    p.accepted->clearDeadline();
    EXPECT_EQ(readExactly(*p.accepted, 3), "abc");
    EXPECT_FALSE(p.accepted->write(bytes("ok")));
    EXPECT_EQ(readExactly(*p.dialled, 2), "ok");
}

TEST(Tcp, DeadlineChangedWhileAReadWaits) {
    auto p = connectedPair();
    ASSERT_TRUE(p.dialled && p.accepted);

    // Brought forward: the waiting read fails at the new deadline, not the old one.
    p.accepted->setDeadline(Clock::now() + 1h);
    auto pending = std::async(std::launch::async, [c = p.accepted] {
        std::uint8_t b[8];
        return c->read(b);
    });
    std::this_thread::sleep_for(100ms);
    p.accepted->setDeadline(Clock::now() + 100ms);
    ASSERT_EQ(pending.wait_for(prompt), std::future_status::ready);
    EXPECT_FALSE(pending.get().ok());

    // Cleared: the waiting read outlives its old deadline and gets the data.
    p.accepted->setDeadline(Clock::now() + 1500ms);
    auto waiting = std::async(std::launch::async, [c = p.accepted] { return readExactly(*c, 4); });
    std::this_thread::sleep_for(50ms);
    p.accepted->clearDeadline();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(p.dialled->write(bytes("late")));
    ASSERT_EQ(waiting.wait_for(prompt), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "late");
}

TEST(Tcp, ListenFailures) {
    auto first = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(first.ok());
    const std::string inUse = "127.0.0.1:" + std::to_string((*first)->port());
    for (const std::string address :
         {inUse, std::string("127.0.0.1:65536"), std::string("127.0.0.1:99999"),
          std::string("127.0.0.1:-1"), std::string("127.0.0.1:"), std::string("127.0.0.1"),
          std::string("localhost:0"), std::string("[::1]:0"), std::string("127.0.0.1:http")}) {
        auto l = listenTcp(address);
        EXPECT_FALSE(l.ok()) << address;
    }
    // Once closed, the port is free again.
    (*first)->close();
    auto again = listenTcp(inUse);
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().message);
}

TEST(Tcp, AcceptFailsOnceClosedAlsoWhileWaiting) {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto listener = *l;
    auto pending = std::async(std::launch::async, [listener] { return listener->accept(); });
    std::this_thread::sleep_for(100ms);
    listener->close();
    ASSERT_EQ(pending.wait_for(prompt), std::future_status::ready);
    EXPECT_FALSE(pending.get().ok());
    EXPECT_FALSE(listener->accept().ok());
    listener->close();
    // The port no longer accepts connections.
    EXPECT_FALSE(dialTcp("127.0.0.1:" + std::to_string(listener->port()), Clock::now() + 5s).ok());
}

TEST(Tcp, AcceptPassesOverAConnectionResetBeforeItWasAccepted) {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto listener = *l;
    ASSERT_TRUE(testing::connectAndReset(listener->port()));
    std::this_thread::sleep_for(100ms);
    auto good = dialTcp("127.0.0.1:" + std::to_string(listener->port()), Clock::now() + 10s);
    ASSERT_TRUE(good.ok());
    EXPECT_FALSE((*good)->write(bytes("hello")));
    // Whatever the system makes of the reset one, accepting goes on to the good one.
    std::string got;
    for (int i = 0; i < 2 && got != "hello"; ++i) {
        auto a = listener->accept();
        ASSERT_TRUE(a.ok()) << a.error().message;
        got = readExactly(**a, 5);
    }
    EXPECT_EQ(got, "hello");
}

TEST(Tcp, DialForms) {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto listener = *l;
    const std::string port = std::to_string(listener->port());
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            auto a = listener->accept();
            if (!a) break;
            (*a)->write(bytes("hi"));
        }
    });
    const struct {
        std::string target;
        bool ok;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"[::ffff:127.0.0.1]:" + port, true},
        {":" + port, true},             // the local machine
        {"[]:" + port, true},
        {"localhost:" + port, true},    // both families: whichever answers wins
        {"127.0.0.1:0" + port, true},   // leading zero in the port
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:99999", false},
        {"127.0.0.1:+1", false},
        {"::1:" + port, false},
        {"127.0.0.1:http", false},
        {std::string("localhost\0x:", 12) + port, false},
    };
    for (const auto& c : cases) {
        auto d = dialTcp(c.target, Clock::now() + 10s);
        EXPECT_EQ(d.ok(), c.ok) << c.target << (d.ok() ? "" : ": " + d.error().message);
        if (d && c.ok) EXPECT_EQ(readExactly(**d, 2), "hi") << c.target;
    }
    stop = true;
    listener->close();
    acceptor.join();
}

TEST(Tcp, DialFailures) {
    // A port that nobody listens on: refused, promptly.
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    const auto port = std::to_string((*l)->port());
    (*l)->close();
    auto refused = dialTcp("127.0.0.1:" + port, Clock::now() + 10s);
    EXPECT_FALSE(refused.ok());

    // A deadline already passed: nothing is tried.
    auto late = dialTcp("127.0.0.1:" + port, Clock::now() - 1s);
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().message.find("timeout"), std::string::npos) << late.error().message;
}

TEST(Tcp, SecondFamilyFollowsTheFirst) {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto listener = *l;
    const auto port = listener->port();
    const auto v4 = toSocketAddress(IpAddr::fromV4({127, 0, 0, 1}), port);
    const auto v6 = toSocketAddress(parseAddress("::1").value(), port);
    testing::SilentListener silent(port);
    if (!silent.ok()) GTEST_SKIP() << "no IPv6 loopback";

    const struct {
        const char* what;
        std::vector<os::SocketAddress> addresses;
        bool waitsForTheFallback;
    } cases[] = {
        {"the first family answers", {v4, v6}, false},
        {"the first family is silent: the second starts 300 ms later", {v6, v4}, true},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto d = dialAddresses(c.addresses, Clock::now() + 10s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().message;
        EXPECT_FALSE((*d)->write(bytes("v4")));
        auto a = listener->accept();
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(readExactly(**a, 2), "v4") << c.what;
        if (c.waitsForTheFallback) EXPECT_GE(took, 290ms) << c.what;
    }

    // A first family that fails at once hands over at once; the lone silent address runs
    // into the deadline.
    auto refusedFirst = dialAddresses({toSocketAddress(parseAddress("::1").value(), 1), v4}, Clock::now() + 10s);
    EXPECT_TRUE(refusedFirst.ok());
    auto timedOut = dialAddresses({v6}, Clock::now() + 500ms);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_NE(timedOut.error().message.find("timeout"), std::string::npos) << timedOut.error().message;
}

}  // namespace
}  // namespace corvel::net
