// Real loopback connections for the handlers: a server that runs one handler per accepted
// client, a target that records what reaches it, and a client that reads until the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_os.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::tunnel::testing {

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Accepts on 127.0.0.1 and runs `handler` on a thread of its own for every client; the
// destructor closes the listener and waits for every handler.
class HandlerServer {
public:
    explicit HandlerServer(std::function<void(std::shared_ptr<net::Connection>)> handler)
        : handler_(std::move(handler)) {
        auto listened = net::listenTcp("127.0.0.1:0");
        if (!listened) return;
        listener_ = listened.value();
        acceptor_ = std::thread([this] {
            for (;;) {
                auto accepted = listener_->accept();
                if (!accepted) return;
                std::lock_guard lock(lock_);
                handlers_.emplace_back(handler_, accepted.value());
            }
        });
    }
    ~HandlerServer() {
        if (listener_) listener_->close();
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : handlers_) t.join();
    }
    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }

private:
    std::function<void(std::shared_ptr<net::Connection>)> handler_;
    std::shared_ptr<net::Listener> listener_;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> handlers_;
};

// A destination that greets each connection with "from-target" and records every byte it
// receives until the connection ends.
class Target {
public:
    static constexpr std::string_view greeting = "from-target";

    Target()
        : server_([this](std::shared_ptr<net::Connection> conn) {
              ++accepted_;
              conn->setDeadline(Clock::now() + std::chrono::seconds(90));
              conn->write(bytesOf(greeting));
              std::uint8_t buf[4096];
              for (;;) {
                  auto n = conn->read(buf);
                  if (!n || n.value() == 0) break;
                  std::lock_guard lock(lock_);
                  received_.append(reinterpret_cast<char*>(buf), n.value());
              }
              conn->close();
          }) {}

    std::uint16_t port() const { return server_.port(); }
    int accepted() const { return accepted_; }
    std::string received() {
        std::lock_guard lock(lock_);
        return received_;
    }
    // Waits, bounded, until `size` bytes have arrived.
    std::string receivedAtLeast(std::size_t size) {
        for (int i = 0; i < 500; ++i) {
            if (auto r = received(); r.size() >= size) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return received();
    }

private:
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::string received_;
    HandlerServer server_;
};

// A port on 127.0.0.1 where nothing listens: listened on once, then closed.
inline std::uint16_t closedPort() {
    auto l = net::listenTcp("127.0.0.1:0");
    if (!l) return 0;
    const auto port = l.value()->port();
    l.value()->close();
    return port;
}

inline std::shared_ptr<net::Connection> connectLoopback(std::uint16_t port) {
    auto c = net::dialTcp("127.0.0.1:" + std::to_string(port), Clock::now() + std::chrono::seconds(5));
    if (!c) return nullptr;
    c.value()->setDeadline(Clock::now() + std::chrono::seconds(20));
    return c.value();
}

// Ends the sending half only, as a client does that has said all it has to say.
inline void shutdownSending(net::Connection& conn) {
    auto socket = dynamic_cast<net::OsConnection&>(conn).nativeSocket();
    if (!socket) return;
#ifdef _WIN32
    ::shutdown(*socket, SD_SEND);
#else
    ::shutdown(*socket, SHUT_WR);
#endif
}

// Reads exactly `size` bytes, or fewer when the stream ends or fails first.
inline std::string readSome(net::Connection& conn, std::size_t size) {
    std::string out;
    std::uint8_t buf[4096];
    while (out.size() < size) {
        auto n = conn.read(std::span(buf, std::min(sizeof buf, size - out.size())));
        if (!n || n.value() == 0) break;
        out.append(reinterpret_cast<char*>(buf), n.value());
    }
    return out;
}

// Everything until the end of the stream (or a reset).
inline std::string readUntilClosed(net::Connection& conn) {
    return readSome(conn, static_cast<std::size_t>(-1));
}

// What a client received, and whether the handler ended the connection (an end of stream or
// a reset) or still held it open when the client's own deadline ended the read. Without the
// difference, a handler that hangs would pass for one that closes without a word.
struct Reply {
    std::string bytes;
    bool hung = false;
    bool operator==(const Reply&) const = default;
};

inline Reply closedAfter(std::string bytes) { return {std::move(bytes), false}; }

inline void PrintTo(const Reply& reply, std::ostream* out) {
    *out << ::testing::PrintToString(reply.bytes)
         << (reply.hung ? ", then hung until the client's deadline" : ", then closed");
}

// Shorter than the handlers' own deadline for a client, so that a handler that waits for
// nothing shows as hung rather than as closed by that deadline.
inline constexpr auto exchangeDeadline = std::chrono::seconds(10);

// One client exchange against a handler: what the client sends in one write before it ends
// its sending half, and everything it receives until the connection ends.
inline Reply exchangeWith(std::function<void(std::shared_ptr<net::Connection>)> handler,
                          const std::string& sent) {
    HandlerServer server(std::move(handler));
    auto client = connectLoopback(server.port());
    if (!client) return {"no connection", true};
    const auto deadline = Clock::now() + exchangeDeadline;
    client->setDeadline(deadline);
    client->write(bytesOf(sent));
    shutdownSending(*client);
    Reply reply;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = client->read(buf);
        if (n && n.value() > 0) {
            reply.bytes.append(reinterpret_cast<char*>(buf), n.value());
            continue;
        }
        reply.hung = !n && Clock::now() >= deadline;
        break;
    }
    client->close();
    return reply;
}

}  // namespace corvel::tunnel::testing
