// The relay and the fault barrier, over in-memory connections that close like TCP ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/tunnel/exit_action.hpp"
#include "corvel/tunnel/relay.hpp"
#include "memory_conn.hpp"

namespace corvel::tunnel {
namespace {

using testing::connPair;
using testing::eventually;
using testing::MemoryConn;

// A reader that hands out bytes it already holds before reading its source, as a handler's
// buffered reader does after a request head.
class HeldBytesReader : public net::Reader {
public:
    HeldBytesReader(std::string held, std::shared_ptr<net::Reader> source)
        : held_(std::move(held)), source_(std::move(source)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (held_.empty()) return source_->read(out);
        std::size_t n = std::min(out.size(), held_.size());
        std::memcpy(out.data(), held_.data(), n);
        held_.erase(0, n);
        return n;
    }

private:
    std::string held_;
    std::shared_ptr<net::Reader> source_;
};

// One relay as a handler runs it: pipe, then close target and client.
struct Relay {
    std::shared_ptr<MemoryConn> client, clientPeer, target, targetPeer;
    std::thread handler;
    std::atomic<bool> returned{false};

    explicit Relay(std::string held = "") {
        std::tie(client, clientPeer) = connPair();
        std::tie(target, targetPeer) = connPair();
        auto reader = std::make_shared<HeldBytesReader>(std::move(held), client);
        handler = std::thread([this, reader] {
            pipe(client, reader, target);
            target->close();
            client->close();
            returned = true;
        });
    }
    ~Relay() {
        clientPeer->close();
        targetPeer->close();
        if (handler.joinable()) handler.join();
    }
};

TEST(Pipe, CopiesBothWaysAndHeldBytesGoFirst) {
    Relay relay("held ");
    ASSERT_FALSE(relay.clientPeer->send("later"));
    ASSERT_FALSE(relay.targetPeer->send("answer"));
    std::string atTarget;
    ASSERT_TRUE(eventually([&] {
        atTarget += relay.targetPeer->readAll(std::chrono::milliseconds(20));
        return atTarget.size() >= 10;
    }));
    EXPECT_EQ(atTarget, "held later");
    std::string atClient;
    ASSERT_TRUE(eventually([&] {
        atClient += relay.clientPeer->readAll(std::chrono::milliseconds(20));
        return atClient.size() >= 6;
    }));
    EXPECT_EQ(atClient, "answer");
    EXPECT_FALSE(relay.returned);
}

TEST(Pipe, LargeTransferArrivesInOrder) {
    Relay relay;
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    std::thread writer([&] {
        ASSERT_FALSE(relay.clientPeer->send(data));
        relay.clientPeer->shutdownWrite();
    });
    std::string got = relay.targetPeer->readAll();
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

struct EndCase {
    const char* name;
    bool clientEnds;
    bool targetEnds;
};

class PipeEndTest : public ::testing::TestWithParam<EndCase> {};

// Whichever direction ends first ends the relay: both connections are closed, and no copy
// task stays behind holding them.
TEST_P(PipeEndTest, FirstEndClosesBothAndLeavesNoTask) {
    std::weak_ptr<MemoryConn> client, target;
    {
        Relay relay;
        client = relay.client;
        target = relay.target;
        if (GetParam().clientEnds && GetParam().targetEnds) {
            std::thread a([&] { relay.clientPeer->shutdownWrite(); });
            std::thread b([&] { relay.targetPeer->shutdownWrite(); });
            a.join();
            b.join();
        } else if (GetParam().clientEnds) {
            relay.clientPeer->shutdownWrite();
        } else {
            relay.targetPeer->close();
        }
        ASSERT_TRUE(eventually([&] { return relay.returned.load(); }));
        EXPECT_TRUE(relay.client->closed());
        EXPECT_TRUE(relay.target->closed());
        // The side that had not ended sees its stream end too.
        relay.clientPeer->readAll();
        relay.targetPeer->readAll();
        relay.client.reset();
        relay.target.reset();
    }
    EXPECT_TRUE(eventually([&] { return client.expired() && target.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Ends, PipeEndTest,
                         ::testing::Values(EndCase{"ClientHalfClose", true, false},
                                           EndCase{"TargetCloses", false, true},
                                           EndCase{"BothAtOnce", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that notes how it was first ended, and whose reads fail once it is cut.
// Its abort can be made to wait, so that a test holds the relay's closes half done.
class CutConn : public net::Connection {
public:
    enum class First { None, Closed, Aborted };

    Result<std::size_t> read(std::span<std::uint8_t>) override {
        cut.wait();
        return Error{"connection reset by peer"};
    }
    Status write(std::span<const std::uint8_t>) override { return {}; }
    void close() override { note(First::Closed); }
    void abort() override {
        abortEntered.count_down();
        if (holdAbort) releaseAbort.wait();
        note(First::Aborted);
    }
    void setDeadline(Deadline) override {}
    void clearDeadline() override {}

    First first() {
        std::lock_guard guard(lock_);
        return first_;
    }

    std::latch cut{1};
    std::latch abortEntered{1};
    std::latch releaseAbort{1};
    bool holdAbort = false;

private:
    void note(First how) {
        std::lock_guard guard(lock_);
        if (first_ == First::None) first_ = how;
    }
    std::mutex lock_;
    First first_ = First::None;
};

// Fails its read once the target's abort has begun: the second direction ends while the
// first is still ending both connections.
class FailsAfterAbortBegan : public net::Reader {
public:
    explicit FailsAfterAbortBegan(CutConn& target) : target_(target) {}
    Result<std::size_t> read(std::span<std::uint8_t>) override {
        target_.abortEntered.wait();
        return Error{"connection reset by peer"};
    }

private:
    CutConn& target_;
};

// Both directions fail on one cut. The first to end aborts both connections; pipe returns
// only once it has, so the handler's own orderly closes cannot reach the client first.
TEST(Pipe, ReturnsOnlyOnceTheFirstEndHasCutBoth) {
    auto client = std::make_shared<CutConn>();
    auto target = std::make_shared<CutConn>();
    target->holdAbort = true;
    auto reader = std::make_shared<FailsAfterAbortBegan>(*target);
    std::weak_ptr<net::Reader> readerHeld = reader;
    std::promise<void> returned;
    auto pipeReturned = returned.get_future();
    std::thread handler([&, reader = std::move(reader)]() mutable {
        pipe(client, std::move(reader), target);
        target->close();
        client->close();
        returned.set_value();
    });

    target->cut.count_down();  // target -> client fails first and begins the aborts
    target->abortEntered.wait();
    // The client -> target copy has failed too once it let go of its reader, which then only
    // pipe's own argument holds.
    EXPECT_TRUE(eventually([&] { return readerHeld.use_count() <= 1; }));
    EXPECT_EQ(pipeReturned.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "pipe returned while the first end's aborts were still running";

    target->releaseAbort.count_down();
    EXPECT_EQ(pipeReturned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    handler.join();
    EXPECT_EQ(client->first(), CutConn::First::Aborted);
    EXPECT_EQ(target->first(), CutConn::First::Aborted);
}

TEST(Pipe, CloseFromOutsideEndsIt) {
    Relay relay;
    relay.client->close();  // what a teardown does through the registry
    EXPECT_TRUE(eventually([&] { return relay.returned.load(); }));
    EXPECT_TRUE(relay.target->closed());
}

TEST(RecoverConn, EndsAFaultAndLetsEarlierExitActionsRun) {
    std::vector<std::string> order;
    auto handler = [&] {
        ExitAction close([&] { order.push_back("close client"); });
        recoverConn([&] {
            ExitAction inner([&] { order.push_back("close target"); });
            throw std::runtime_error("boom");
        });
        order.push_back("returned");
    };
    EXPECT_NO_THROW(handler());
    EXPECT_EQ(order, (std::vector<std::string>{"close target", "returned", "close client"}));
}

TEST(RecoverConn, NonStandardFaultsEndToo) {
    EXPECT_NO_THROW(recoverConn([] { throw 42; }));
    EXPECT_NO_THROW(recoverConn([] { throw "text"; }));
    bool ran = false;
    recoverConn([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvel::tunnel
