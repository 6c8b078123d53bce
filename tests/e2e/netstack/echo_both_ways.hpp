// Moves data through a connection to an echo server in both directions at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "corvel/platform/net/connection.hpp"

namespace corvel::netstack::testing {

// Writes `total` bytes of the pattern i % 251 while reading the echo back, and checks every
// byte, so loss, duplication, reordering or corruption in either direction shows.
// A transfer that stalls fails at `limit` instead of hanging.
inline void echoBothWays(net::Connection& c, std::size_t total,
                         std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto started = Clock::now();
    c.setDeadline(started + limit);
    auto writer = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::size_t sent = 0; sent < total;) {
            std::size_t n = std::min(chunk.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
            if (auto s = c.write({chunk.data(), n})) return s->message;
            sent += n;
        }
        return std::string();
    });
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0, wrong = 0;
    while (got < total) {
        auto r = c.read(buf);
        ASSERT_TRUE(r.ok()) << r.error().message << " after " << got;
        ASSERT_GT(*r, 0u) << "end of stream after " << got;
        for (std::size_t i = 0; i < *r; ++i)
            if (buf[i] != static_cast<std::uint8_t>((got + i) % 251)) ++wrong;
        got += *r;
    }
    EXPECT_EQ(writer.get(), "");
    c.clearDeadline();
    EXPECT_EQ(wrong, 0u);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("echo of %zu MB each way in %.2f s\n", total >> 20, seconds);
}

}  // namespace corvel::netstack::testing
