// The tunnel's SOCKS5 proxy under load against the fixture's peer: many relays at once, each
// checked byte by byte, and a stop in the middle of many transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "corvel/tunnel/state.hpp"
#include "tests/e2e/load/tunnel_client.hpp"

namespace corvel::testing {
namespace {

using namespace std::chrono;

constexpr int kHttpPort = 8080;

struct Tunnel {
    int socksPort = freePort();
    Tunnel() {
        auto error = tunnel::start(peerConfig(), env("CORVEL_TUNNEL_ADDR"), 1420,
                                   env("CORVEL_PEER_INNER") + "/24", 0, socksPort, 0, "");
        if (error) ADD_FAILURE() << "start: " << error->message;
    }
    ~Tunnel() { tunnel::stop(); }
};

TEST(Load, FiveHundredRelaysOfOneMegabyteArriveIntact) {
    constexpr int kRelays = 500;
    constexpr std::uint64_t kBytes = 1 << 20;
    Tunnel t;
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRelays; ++i)
        clients.emplace_back([&] {
            if (download(t.socksPort, kBytes, seconds(120)) == kBytes) ++intact;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(intact.load(), kRelays);
    std::printf("UDP datagrams dropped for a full receive buffer: %ld\n", udpReceiveBufferErrors());
}

// Stops the tunnel while 200 relays are mid-transfer: every client's connection ends within
// a second of the stop, and the library leaves no thread and no descriptor behind.
TEST(Load, StopDuringTwoHundredTransfersClosesEveryClientAndLeavesNothing) {
    constexpr int kRelays = 200;
    constexpr std::uint64_t kBytes = 1ull << 34;  // far more than arrives before the stop
    // Under this much load a few relays may stall for a while on lost datagrams: one segment
    // of the body is enough to count as mid-transfer.
    constexpr std::uint64_t kUnderway = 1000;

    // The stack's core thread is process-wide and starts with the first tunnel: count after one.
    { Tunnel warm; }
    std::this_thread::sleep_for(seconds(1));
    const std::size_t taskBaseline = entries("/proc/self/task");
    const std::size_t fdBaseline = entries("/proc/self/fd");

    auto t = std::make_unique<Tunnel>();
    std::mutex m;
    std::condition_variable cv;
    int underway = 0, failedEarly = 0;
    std::vector<steady_clock::time_point> closedAt(kRelays);
    std::atomic<steady_clock::rep> stoppedAt{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRelays; ++i)
        clients.emplace_back([&, i] {
            // A read that waits this long has not seen a close.
            int fd = socksConnect(t->socksPort, env("CORVEL_PEER_INNER"), kHttpPort, seconds(60),
                                  64 * 1024);
            bool ok = fd >= 0 && requestBytes(fd, kBytes);
            std::uint64_t offset = 0;
            if (ok) ok = readPattern(fd, kUnderway, offset) >= kUnderway;
            if (!ok) std::fprintf(stderr, "relay %d: fd %d, %llu bytes, errno %d\n", i, fd,
                                  static_cast<unsigned long long>(offset), errno);
            {
                std::lock_guard lock(m);
                ok ? ++underway : ++failedEarly;
            }
            cv.notify_all();
            if (ok) {
                // The client stops reading until the stop, so its relay waits on a full
                // connection instead of flooding the tunnel; then it reads the little that its
                // small buffer holds, up to the close: an orderly end would wait behind the
                // full window, so only a reset arrives in time. It gives up only well after the
                // stop, so a close that never comes is told apart from a slow one.
                while (stoppedAt.load() == 0) std::this_thread::sleep_for(milliseconds(10));
                setTimeouts(fd, milliseconds(250));
                char buffer[16384];
                for (;;) {
                    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
                    if (r > 0) continue;
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        closedAt[i] = steady_clock::now();
                        break;
                    }
                    auto stop = stoppedAt.load();
                    if (stop != 0 && steady_clock::now().time_since_epoch().count() >
                                         stop + duration_cast<nanoseconds>(seconds(5)).count())
                        break;
                }
            }
            if (fd >= 0) close(fd);
        });
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, seconds(240), [&] { return underway + failedEarly == kRelays; });
    }
    EXPECT_EQ(failedEarly, 0);
    const auto stopped = steady_clock::now();
    stoppedAt = stopped.time_since_epoch().count();
    t.reset();
    for (auto& c : clients) c.join();
    std::printf("UDP datagrams dropped for a full receive buffer: %ld\n", udpReceiveBufferErrors());

    int closedInTime = 0;
    milliseconds slowest{0};
    for (auto at : closedAt) {
        if (at == steady_clock::time_point{}) continue;
        auto took = duration_cast<milliseconds>(at - stopped);
        slowest = std::max(slowest, took);
        if (took <= seconds(1)) ++closedInTime;
    }
    EXPECT_EQ(closedInTime, kRelays) << "slowest close after the stop: " << slowest.count()
                                     << " ms";
    EXPECT_LE(settleAtOrBelow("/proc/self/task", taskBaseline), taskBaseline);
    EXPECT_LE(settleAtOrBelow("/proc/self/fd", fdBaseline), fdBaseline);
}

}  // namespace
}  // namespace corvel::testing
