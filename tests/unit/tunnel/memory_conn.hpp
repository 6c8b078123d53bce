// In-memory stand-ins for TCP connections and a listener, with the same close semantics:
// close is safe from any thread and more than once, fails the closer's pending and later
// reads and writes, and gives the peer the end of its stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::testing {

// One direction of a connection.
struct Stream {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::uint8_t> bytes;
    bool ended = false;       // the writer closed or shut down its sending half
    bool readerGone = false;  // the reader closed
};

class MemoryConn : public net::Connection {
public:
    MemoryConn(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::unique_lock guard(in_->lock);
        in_->changed.wait(guard, [&] { return !in_->bytes.empty() || in_->ended || in_->readerGone; });
        if (in_->readerGone) return Error{"use of closed connection"};
        if (in_->bytes.empty()) return std::size_t{0};
        std::size_t n = 0;
        while (n < buffer.size() && !in_->bytes.empty()) {
            buffer[n++] = in_->bytes.front();
            in_->bytes.pop_front();
        }
        return n;
    }

    Status write(std::span<const std::uint8_t> data) override {
        {
            std::lock_guard guard(in_->lock);
            if (in_->readerGone) return Error{"use of closed connection"};
        }
        std::lock_guard guard(out_->lock);
        if (out_->readerGone || out_->ended) return Error{"connection reset by peer"};
        out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
        out_->changed.notify_all();
        return {};
    }

    void close() override {
        {
            std::lock_guard guard(in_->lock);
            in_->readerGone = true;
            in_->changed.notify_all();
        }
        shutdownWrite();
        closes_.fetch_add(1);
    }

    void shutdownWrite() {
        std::lock_guard guard(out_->lock);
        out_->ended = true;
        out_->changed.notify_all();
    }

    void setDeadline(Deadline) override {}
    void clearDeadline() override {}

    bool closed() const { return closes_.load() > 0; }

    // Everything the peer wrote until it ended its sending half (or the time-out passed).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string out;
        std::unique_lock guard(in_->lock);
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!in_->bytes.empty()) {
                out.push_back(static_cast<char>(in_->bytes.front()));
                in_->bytes.pop_front();
            }
            if (in_->ended || in_->readerGone) return out;
            if (in_->changed.wait_until(guard, until) == std::cv_status::timeout) return out;
        }
    }

    // The first n bytes the peer writes, waiting for them up to the time-out.
    std::string readBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string out;
        std::unique_lock guard(in_->lock);
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!in_->bytes.empty() && out.size() < n) {
                out.push_back(static_cast<char>(in_->bytes.front()));
                in_->bytes.pop_front();
            }
            if (out.size() >= n || in_->ended || in_->readerGone) return out;
            if (in_->changed.wait_until(guard, until) == std::cv_status::timeout) return out;
        }
    }

    Status send(const std::string& text) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

private:
    std::shared_ptr<Stream> in_;
    std::shared_ptr<Stream> out_;
    std::atomic<int> closes_{0};
};

// Two ends of one connection.
inline std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> connPair() {
    auto ab = std::make_shared<Stream>();
    auto ba = std::make_shared<Stream>();
    return {std::make_shared<MemoryConn>(ba, ab), std::make_shared<MemoryConn>(ab, ba)};
}

// A listener that hands out the connections pushed into it.
class MemoryListener : public net::Listener {
public:
    Result<std::shared_ptr<net::Connection>> accept() override {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !pending_.empty() || closed_ || failNext_; });
        if (closed_) return Error{"use of closed network connection"};
        if (failNext_) return Error{"accept: too many open files"};
        auto conn = pending_.front();
        pending_.pop_front();
        return conn;
    }
    void close() override {
        std::lock_guard guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    void push(std::shared_ptr<net::Connection> conn) {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(conn));
        changed_.notify_all();
    }
    void failAccept() {
        std::lock_guard guard(lock_);
        failNext_ = true;
        changed_.notify_all();
    }
    bool closed() {
        std::lock_guard guard(lock_);
        return closed_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<net::Connection>> pending_;
    bool closed_ = false;
    bool failNext_ = false;
};

// Waits, bounded, until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvel::testing
