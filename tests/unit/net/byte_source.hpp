// An in-memory byte source for reader tests: hands out its chunks one per read, then ends
// (or fails, when asked to).
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include "corvel/platform/net/connection.hpp"

namespace corvel::net::testing {

class ChunkSource : public Reader {
public:
    explicit ChunkSource(std::deque<std::string> chunks, bool failAtEnd = false)
        : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        ++reads;
        if (chunks_.empty()) {
            if (failAtEnd_) return Error{"connection reset"};
            return std::size_t{0};
        }
        std::string& front = chunks_.front();
        const std::size_t n = std::min(out.size(), front.size());
        std::memcpy(out.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) chunks_.pop_front();
        return n;
    }

    int reads = 0;

private:
    std::deque<std::string> chunks_;
    bool failAtEnd_;
};

}  // namespace corvel::net::testing
