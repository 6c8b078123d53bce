// A connection over a fixed input: reads hand out the input in pieces of a chosen size, then
// the end of the stream; writes are kept, so a target can look at what was answered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "corvel/platform/net/connection.hpp"

namespace corvel::fuzz {

class MemoryConnection final : public net::Connection {
public:
    MemoryConnection(std::span<const std::uint8_t> input, std::size_t piece)
        : input_(input.begin(), input.end()), piece_(std::max<std::size_t>(piece, 1)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        if (closed_) return Error{"use of closed connection"};
        std::size_t n = std::min({buffer.size(), piece_, input_.size() - offset_});
        std::copy_n(input_.begin() + offset_, n, buffer.begin());
        offset_ += n;
        return n;
    }
    Status write(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (closed_) return Error{"use of closed connection"};
        written_.insert(written_.end(), data.begin(), data.end());
        return {};
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void setDeadline(Deadline) override {}
    void clearDeadline() override {}

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> input_;
    std::size_t piece_;
    std::size_t offset_ = 0;
    std::vector<std::uint8_t> written_;
    bool closed_ = false;
};

}  // namespace corvel::fuzz
