#include "corvel/platform/net/resolver.hpp"

#include "corvel/platform/net/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

using corvel::Clock;
using corvel::net::Ip4;
using corvel::net::resolveIPv4;

namespace {

using namespace std::chrono_literals;

TEST(ResolveIPv4, LiteralsAndLocalNames) {
    const struct {
        std::string host;
        std::vector<Ip4> expected;
    } cases[] = {
        {"10.1.2.3", {{10, 1, 2, 3}}},
        {"0.0.0.0", {{0, 0, 0, 0}}},
        {"::ffff:10.1.2.3", {{10, 1, 2, 3}}},
        {"::FFFF:a01:203", {{10, 1, 2, 3}}},
        {"::1", {}},
        {"2001:db8::1", {}},
        {"fe80::1%lo", {}},
        {"::10.1.2.3", {}},  // IPv4-compatible, not IPv4-mapped
        {"", {}},
        {std::string("localhost\0.example", 18), {}},  // never looked up as "localhost"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveIPv4(c.host, Clock::now() + 10s), c.expected) << c.host;
    }
}

TEST(ResolveIPv4, LocalhostThroughTheSystemResolver) {
    const auto found = resolveIPv4("localhost", Clock::now() + 10s);
    ASSERT_FALSE(found.empty());
    EXPECT_NE(std::find(found.begin(), found.end(), Ip4{127, 0, 0, 1}), found.end());
    for (const auto& ip : found) EXPECT_EQ(ip[0], 127);
}

TEST(ResolveIPv4, DeadlineAlreadyPassedGivesNothingButLiteralsStillAnswer) {
    EXPECT_TRUE(resolveIPv4("localhost", Clock::now() - 1s).empty());
    EXPECT_EQ(resolveIPv4("10.9.8.7", Clock::now() - 1s), (std::vector<Ip4>{{10, 9, 8, 7}}));
}

TEST(Lookup, SlowResolverIsLeftBehindAtTheDeadline) {
    // The resolver blocks until the test lets it go, long after its caller gave up.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    auto slow = [released, &finished](const std::string&, int, std::vector<corvel::net::os::SocketAddress>& out) {
        released.wait();
        out.resize(1);
        finished.set_value();
        return 0;
    };
    auto r = corvel::net::lookupHostWith(slow, "slow.example", AF_INET, Clock::now() + 100ms);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;
    // The abandoned lookup still finishes safely on its own thread.
    auto done = finished.get_future();
    release.set_value();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Lookup, ResolverFailureAndEmptyAnswerAreErrors) {
    const auto failing = [](const std::string&, int, std::vector<corvel::net::os::SocketAddress>&) { return 1; };
    const auto empty = [](const std::string&, int, std::vector<corvel::net::os::SocketAddress>&) { return 0; };
    EXPECT_FALSE(corvel::net::lookupHostWith(failing, "x", AF_INET, Clock::now() + 10s).ok());
    EXPECT_FALSE(corvel::net::lookupHostWith(empty, "x", AF_INET, Clock::now() + 10s).ok());
}

}  // namespace
