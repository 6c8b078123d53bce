// The accepting task and the registry of client connections, with the teardown that closes
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"
#include "memory_conn.hpp"

namespace corvel::tunnel {
namespace {

using testing::connPair;
using testing::eventually;
using testing::MemoryConn;
using testing::MemoryListener;

std::size_t registered() {
    std::lock_guard lock(stateLock);
    return conns.size();
}

// What start does for one row: record the listener, then run its accepting task.
std::shared_ptr<MemoryListener> openListener(Handler handler) {
    auto listener = std::make_shared<MemoryListener>();
    {
        std::lock_guard lock(stateLock);
        listeners.push_back(listener);
    }
    std::thread(serve, listener, std::move(handler)).detach();
    return listener;
}

// A handler that waits for its client to end, then closes it.
void echoUntilEnd(std::shared_ptr<net::Connection> client) {
    std::uint8_t buf[64];
    for (;;) {
        auto n = client->read(buf);
        if (!n || n.value() == 0) break;
        if (client->write(std::span(buf, n.value()))) break;
    }
    client->close();
}

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }
};

TEST_F(RegistryTest, TeardownClosesListenersAndRegisteredClients) {
    auto listener = openListener(echoUntilEnd);
    auto [client, peer] = connPair();
    listener->push(client);
    ASSERT_TRUE(eventually([] { return registered() == 1; }));
    ASSERT_FALSE(peer->send("ping"));
    EXPECT_EQ(peer->readBytes(4), "ping");

    stop();
    EXPECT_TRUE(listener->closed());
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(registered(), 0u);
    {
        std::lock_guard lock(stateLock);
        EXPECT_TRUE(listeners.empty());
        EXPECT_TRUE(prefixes && prefixes->empty());
    }
    // The peer sees the end; the handler leaves on its own and nothing re-enters the set.
    EXPECT_EQ(peer->readAll(), "");
    std::weak_ptr<MemoryConn> gone = client;
    client.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    EXPECT_EQ(registered(), 0u);
}

TEST_F(RegistryTest, HandlerEndUnregistersAndAcceptingGoesOn) {
    auto listener = openListener(echoUntilEnd);
    for (int i = 0; i < 3; ++i) {
        auto [client, peer] = connPair();
        listener->push(client);
        ASSERT_TRUE(eventually([] { return registered() == 1; }));
        peer->close();
        ASSERT_TRUE(eventually([] { return registered() == 0; })) << "round " << i;
        EXPECT_TRUE(client->closed());
    }
}

TEST_F(RegistryTest, FaultingHandlerLeavesRegistryAndNextClientIsServed) {
    std::atomic<int> calls{0};
    auto listener = openListener([&](std::shared_ptr<net::Connection> client) {
        struct CloseOnExit {
            std::shared_ptr<net::Connection> c;
            ~CloseOnExit() { c->close(); }
        } closer{client};
        if (calls.fetch_add(1) == 0) throw std::runtime_error("half-way");
        echoUntilEnd(client);
    });
    auto [first, firstPeer] = connPair();
    listener->push(first);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1 && registered() == 0; }));
    EXPECT_TRUE(first->closed());

    auto [second, secondPeer] = connPair();
    listener->push(second);
    ASSERT_TRUE(eventually([] { return registered() == 1; }));
    ASSERT_FALSE(secondPeer->send("x"));
    EXPECT_EQ(secondPeer->readBytes(1), "x");
}

TEST_F(RegistryTest, ConnectionArrivingAfterTeardownIsClosedNotServed) {
    std::atomic<int> calls{0};
    auto listener = std::make_shared<MemoryListener>();
    {
        std::lock_guard lock(stateLock);
        listeners.push_back(listener);
    }
    // The accept delivers a connection only after the teardown has closed the listener.
    stop();
    auto [late, latePeer] = connPair();
    auto delivering = std::make_shared<MemoryListener>();
    delivering->push(late);
    std::thread accepting(serve, delivering, [&](std::shared_ptr<net::Connection> c) {
        ++calls;
        c->close();
    });
    EXPECT_TRUE(eventually([&] { return late->closed(); }));
    delivering->close();
    accepting.join();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(registered(), 0u);
}

// A listener whose socket is released only by the accept on its way out, some time after the
// close, as an operating-system listener may do.
class LingeringListener : public MemoryListener {
public:
    Result<std::shared_ptr<net::Connection>> accept() override {
        entered = true;
        auto result = MemoryListener::accept();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        return result;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

TEST_F(RegistryTest, TeardownReturnsOnlyOnceTheAcceptsHaveLeft) {
    auto listener = std::make_shared<LingeringListener>();
    {
        std::lock_guard lock(stateLock);
        listeners.push_back(listener);
    }
    std::thread(serve, listener, echoUntilEnd).detach();
    ASSERT_TRUE(eventually([&] { return listener->entered.load(); }));
    stop();
    EXPECT_TRUE(listener->released);
}

TEST_F(RegistryTest, AcceptFailureClosesItsListener) {
    auto listener = openListener(echoUntilEnd);
    listener->failAccept();
    EXPECT_TRUE(eventually([&] { return listener->closed(); }));
}

}  // namespace
}  // namespace corvel::tunnel
