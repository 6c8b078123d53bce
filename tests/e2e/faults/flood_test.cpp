// Hostile datagrams on the tunnel's UDP port, from another port of the same host: for 30 s a
// flood of initiations (with a valid mac1, so the engine has to answer them), garbage of every
// size, and replays of the peer's own transport datagrams captured on the loopback interface.
// Downloads through the tunnel keep arriving intact, and the replays move nothing.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/cookie.hpp"
#include "corvel/tunnel/state.hpp"
#include "tests/e2e/faults/device_dump.hpp"
#include "tests/e2e/load/tunnel_client.hpp"

namespace corvel::testing {
namespace {

using namespace std::chrono;
using Datagram = std::vector<std::uint8_t>;

// Copies of the transport datagrams that the peer (UDP port 51820) sends to port `to` on the
// loopback interface, for as long as `running` holds.
class Capture {
public:
    explicit Capture(int to) : to_(to) {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        setTimeouts(fd_, milliseconds(200));
        thread_ = std::thread([this] { run(); });
    }
    ~Capture() {
        running_ = false;
        thread_.join();
        close(fd_);
    }
    std::vector<Datagram> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    void run() {
        std::uint8_t frame[65536];
        while (running_) {
            ssize_t n = recv(fd_, frame, sizeof frame, 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
            auto ip = reinterpret_cast<const iphdr*>(frame);
            if (ip->protocol != IPPROTO_UDP) continue;
            const std::size_t header = ip->ihl * 4u;
            auto udp = reinterpret_cast<const udphdr*>(frame + header);
            if (ntohs(udp->source) != 51820 || ntohs(udp->dest) != to_) continue;
            const std::uint8_t* payload = frame + header + sizeof(udphdr);
            const std::size_t length = ntohs(udp->len) - sizeof(udphdr);
            if (length < wg::kTransportMinSize || payload[0] != wg::kTypeTransport) continue;
            std::lock_guard lock(mutex_);
            if (taken_.size() < 256) taken_.emplace_back(payload, payload + length);
        }
    }

    int to_;
    int fd_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<Datagram> taken_;
    std::thread thread_;
};

TEST(Hostile, FloodOfInitiationsGarbageAndReplaysLeavesTrafficWorking) {
    constexpr std::uint64_t kBytes = 1 << 20;
    const int socksPort = freePort();
    ASSERT_FALSE(tunnel::start(peerConfig(), env("CORVEL_TUNNEL_ADDR"), 1420,
                               env("CORVEL_PEER_INNER") + "/24", 0, socksPort, 0, ""));
    const int ourPort = std::stoi(valueOf(dump(), "listen_port"));
    std::vector<Datagram> replays;
    {
        Capture capture(ourPort);
        ASSERT_EQ(download(socksPort, kBytes), kBytes);
        replays = capture.taken();
    }
    ASSERT_FALSE(replays.empty());
    const std::string endpointBefore = valueOf(dump(), "endpoint");

    wg::CookieGenerator macs;  // as any sender to our public key computes them
    macs.setPeerKey(keyFromHex(env("CORVEL_CLIENT_PUBLIC_KEY")));
    int attacker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ourPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        std::mt19937 random(7);
        Datagram d;
        for (auto until = steady_clock::now() + seconds(30); steady_clock::now() < until;) {
            switch (random() % 3) {
                case 0:
                    d.assign(wg::kInitiationSize, 0);
                    for (auto& b : d) b = static_cast<std::uint8_t>(random());
                    d[0] = wg::kTypeInitiation, d[1] = d[2] = d[3] = 0;
                    macs.addMacs(d);
                    break;
                case 1:
                    d.assign(random() % 1500, 0);
                    for (auto& b : d) b = static_cast<std::uint8_t>(random());
                    if (!d.empty() && random() % 2) d[0] = static_cast<std::uint8_t>(1 + random() % 4);
                    break;
                case 2: d = replays[random() % replays.size()]; break;
            }
            sendto(attacker, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++sent;
        }
        flooding = false;
    });
    int intact = 0, broken = 0;
    while (flooding) (download(socksPort, kBytes) == kBytes ? intact : broken)++;
    flood.join();
    close(attacker);
    std::printf("%ld hostile datagrams; %d downloads intact, %d not\n", sent.load(), intact,
                broken);

    EXPECT_GT(intact, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(download(socksPort, kBytes), kBytes);
    // A replay that got through would have moved the peer's endpoint to the attacker's port.
    EXPECT_EQ(valueOf(dump(), "endpoint"), endpointBefore);
    tunnel::stop();
}

}  // namespace
}  // namespace corvel::testing
