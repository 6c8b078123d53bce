// The tunnel under faults, in process, against the fixture's peer: the peer dies during a
// transfer, the sockets are rebound during one, and eight threads drive the lifecycle at
// random. Every test leaves the tunnel stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "corvel/tunnel/reconfigure.hpp"
#include "corvel/tunnel/state.hpp"
#include "tests/e2e/load/tunnel_client.hpp"

namespace corvel::testing {
namespace {

using namespace std::chrono;

constexpr int kHttpPort = 8080;

Status startTunnel(int socksPort) {
    return tunnel::start(peerConfig(), env("CORVEL_TUNNEL_ADDR"), 1420,
                         env("CORVEL_PEER_INNER") + "/24", 0, socksPort, 0, "");
}

bool peerControl(const char* action) {
    std::string command = std::string(env("CORVEL_SOURCE_DIR")) +
                          "/tests/e2e/faults/peer-control " + action;
    return std::system(command.c_str()) == 0;
}

template <class F>
milliseconds timed(F f) {
    auto begin = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - begin);
}

// The peer is killed while a download runs: the download stops short without corrupt bytes,
// the library's calls return promptly, the stop ends the client's connection at once, and a
// new start against the restarted peer carries traffic again.
TEST(Faults, PeerKilledDuringATransfer) {
    const int socksPort = freePort();
    ASSERT_FALSE(startTunnel(socksPort));
    int fd = socksConnect(socksPort, env("CORVEL_PEER_INNER"), kHttpPort, seconds(60));
    ASSERT_GE(fd, 0);
    constexpr std::uint64_t kHuge = 1ull << 34;
    ASSERT_TRUE(requestBytes(fd, kHuge));
    std::uint64_t offset = 0;
    ASSERT_GE(readPattern(fd, 1 << 20, offset), 1u << 20);

    ASSERT_TRUE(peerControl("kill"));
    // What was still in flight arrives; after that nothing, and nothing wrong.
    setTimeouts(fd, seconds(3));
    const auto before = offset;
    readPattern(fd, kHuge, offset);
    EXPECT_LT(offset, kHuge);
    EXPECT_GE(offset, before);

    EXPECT_LT(timed([] { tunnel::handshake(); }), seconds(2));
    EXPECT_LT(timed([] { tunnel::bump(); }), seconds(5));
    setTimeouts(fd, seconds(10));
    auto stopTook = timed([] { tunnel::stop(); });
    EXPECT_LT(stopTook, seconds(5));
    auto closeSeen = timed([&] {
        char b[4096];
        while (recv(fd, b, sizeof b, 0) > 0) {}
    });
    EXPECT_LT(closeSeen, seconds(1));
    close(fd);

    ASSERT_TRUE(peerControl("restart"));
    ASSERT_FALSE(startTunnel(socksPort));
    EXPECT_EQ(download(socksPort, 1 << 20), 1u << 20);
    tunnel::stop();
}

// Rebinding the UDP sockets again and again during a download leaves it intact.
TEST(Faults, BumpDuringATransferKeepsItIntact) {
    const int socksPort = freePort();
    ASSERT_FALSE(startTunnel(socksPort));
    constexpr std::uint64_t kBytes = 64 << 20;
    std::atomic<bool> done{false};
    std::uint64_t got = 0;
    std::thread client([&] {
        got = download(socksPort, kBytes);
        done = true;
    });
    int bumps = 0;
    for (auto until = steady_clock::now() + seconds(120); !done && steady_clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(150));
        tunnel::bump();
        ++bumps;
    }
    client.join();
    EXPECT_EQ(got, kBytes) << "after " << bumps << " rebinds";
    EXPECT_GT(bumps, 0);
    tunnel::stop();
}

// Eight threads call start, stop, set, handshake and bump at random for 30 s. Every call
// returns, and afterwards the tunnel is in one consistent state: a last start carries
// traffic, and its stop leaves nothing running.
TEST(Faults, RandomLifecycleCallsFromEightThreads) {
    const int socksPort = freePort();
    const std::string config = peerConfig();
    const std::string peerLine = "public_key=" + env("CORVEL_PEER_PUBLIC_KEY") +
                                 "\nupdate_only=true\npersistent_keepalive_interval=0\n";
    const std::vector<std::string> sets = {"", peerLine, config, "bogus\n",
                                           "listen_port=0\n", "private_key=zz\n"};

    { // The stack's core thread is process-wide: count after one tunnel has run.
        ASSERT_FALSE(startTunnel(socksPort));
        tunnel::stop();
    }
    std::this_thread::sleep_for(seconds(1));
    const auto taskBaseline = entries("/proc/self/task");
    const auto fdBaseline = entries("/proc/self/fd");

    std::atomic<long> calls{0};
    std::atomic<long long> slowestMs{0};
    const auto until = steady_clock::now() + seconds(30);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            while (steady_clock::now() < until) {
                const int what = static_cast<int>(random() % 5);
                auto took = timed([&] {
                    switch (what) {
                        case 0: startTunnel(socksPort); break;
                        case 1: tunnel::stop(); break;
                        case 2: tunnel::setPeer(sets[random() % sets.size()]); break;
                        case 3: tunnel::handshake(); break;
                        case 4: tunnel::bump(); break;
                    }
                });
                long long ms = took.count(), seen = slowestMs;
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {}
                ++calls;
            }
        });
    for (auto& t : threads) t.join();
    std::printf("%ld calls, slowest %lld ms\n", calls.load(), slowestMs.load());
    EXPECT_LT(slowestMs.load(), 30000);

    ASSERT_FALSE(startTunnel(socksPort));
    EXPECT_EQ(download(socksPort, 1 << 20), 1u << 20);
    EXPECT_GT(tunnel::handshake(), 0);
    tunnel::stop();
    EXPECT_EQ(tunnel::handshake(), 0);
    ASSERT_TRUE(tunnel::setPeer(""));
    EXPECT_EQ(tunnel::setPeer("")->message, "not running");
    EXPECT_LE(settleAtOrBelow("/proc/self/task", taskBaseline), taskBaseline);
    EXPECT_LE(settleAtOrBelow("/proc/self/fd", fdBaseline), fdBaseline);
}

}  // namespace
}  // namespace corvel::testing
