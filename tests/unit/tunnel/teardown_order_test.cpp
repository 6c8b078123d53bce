// The order of a teardown, as the pieces of a running tunnel see it: a real loopback
// listener, a real client connection registered in the state, and a real device over the
// tunnel's own stack. Each observation is made from inside the teardown, at the moment a piece
// is closed, so what has not been closed yet cannot have been closed by the time it is looked
// at.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "corvel/platform/netstack/stack.hpp"
#include "corvel/platform/wireguard/bind.hpp"
#include "corvel/platform/wireguard/device.hpp"
#include "corvel/platform/wireguard/logger.hpp"
#include "corvel/tunnel/state.hpp"
#include "tests/support/loopback.hpp"

namespace corvel::tunnel {
namespace {

using corvel::testing::answers;
using corvel::testing::endsWithoutBytes;
using corvel::testing::Socket;

// What a closing piece found of the others.
struct Seen {
    bool looked = false;
    bool listenerShut = false;
    bool deviceOpen = false;
    bool clientCut = false;
};

// The stack's virtual interface, passed through, noting when the device closes it (the
// first thing the device's close does) what the listener and the registered client show.
class WatchedTun : public wg::Tun {
public:
    WatchedTun(std::shared_ptr<wg::Tun> inner, std::uint16_t listenerPort, Socket client)
        : inner_(std::move(inner)), listenerPort_(listenerPort), client_(client) {}

    int mtu() const override { return inner_->mtu(); }
    void setOutput(Output output) override { inner_->setOutput(std::move(output)); }
    void write(std::span<const std::uint8_t> packet) override { inner_->write(packet); }
    void close() override {
        if (!closed.exchange(true)) {
            atClose.looked = true;
            atClose.listenerShut = !answers(listenerPort_);
            // A cut that came before has already reached the client; one still to come would
            // not arrive while the teardown waits here, so the bound only costs a failing run.
            atClose.clientCut = endsWithoutBytes(client_, 5000);
        }
        inner_->close();
    }

    std::atomic<bool> closed{false};
    Seen atClose;

private:
    std::shared_ptr<wg::Tun> inner_;
    std::uint16_t listenerPort_;
    Socket client_;
};

// An accepted connection, passed through, noting when it is cut whether its listener still
// takes connections and whether the device is still open.
class WatchedConnection : public net::Connection {
public:
    WatchedConnection(std::shared_ptr<net::Connection> inner, std::uint16_t listenerPort,
                      const WatchedTun& tun)
        : inner_(std::move(inner)), listenerPort_(listenerPort), tun_(tun) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
    Status write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
    void close() override {
        look();
        inner_->close();
    }
    void abort() override {
        look();
        inner_->abort();
    }
    void setDeadline(Deadline deadline) override { inner_->setDeadline(deadline); }
    void clearDeadline() override { inner_->clearDeadline(); }

    Seen atCut;

private:
    void look() {
        std::lock_guard lock(lock_);
        if (atCut.looked) return;
        atCut.looked = true;
        atCut.listenerShut = !answers(listenerPort_);
        atCut.deviceOpen = !tun_.closed;
    }

    std::shared_ptr<net::Connection> inner_;
    std::uint16_t listenerPort_;
    const WatchedTun& tun_;
    std::mutex lock_;
};

class TeardownOrder : public ::testing::Test {
protected:
    void TearDown() override {
        stop();
        if (client != corvel::testing::kNoSocket) corvel::testing::closeSocket(client);
    }
    Socket client = corvel::testing::kNoSocket;
};

TEST_F(TeardownOrder, ListenersThenConnectionsThenTheDevice) {
    auto listened = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().message;
    auto listener = listened.value();
    const auto port = listener->port();
    client = corvel::testing::connectLoopback(port);
    ASSERT_NE(client, corvel::testing::kNoSocket);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().message;

    auto stack = netstack::createStack(net::parseAddress("10.9.0.2").value(), 1420);
    ASSERT_TRUE(stack) << stack.error().message;
    auto tun = std::make_shared<WatchedTun>(stack->tun, port, client);
    auto conn = std::make_shared<WatchedConnection>(accepted.value(), port, *tun);
    {
        std::lock_guard lock(stateLock);
        device = wg::Device::create(tun, wg::makeDefaultBind(), wg::Logger{wg::LogLevel::Error, "corvel: "});
        tunnelNet = stack->network;
        listeners.push_back(listener);
        conns.insert(conn);
    }
    // Listening still, before the teardown: the listener's view is not a foregone conclusion.
    ASSERT_TRUE(answers(port));

    stop();

    ASSERT_TRUE(conn->atCut.looked) << "the registered connection was never closed";
    EXPECT_TRUE(conn->atCut.listenerShut) << "the connection was cut while its listener listened";
    EXPECT_TRUE(conn->atCut.deviceOpen) << "the device closed before the connection was cut";
    ASSERT_TRUE(tun->atClose.looked) << "the device was never closed";
    EXPECT_TRUE(tun->atClose.listenerShut) << "the device closed while the listener listened";
    EXPECT_TRUE(tun->atClose.clientCut) << "the device closed before the client was cut";
}

}  // namespace
}  // namespace corvel::tunnel
