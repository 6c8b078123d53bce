// The fixture's peer under load. Another socket floods wireguard-go's port with initiations
// that carry a valid mac1 (so each one costs the peer a Diffie-Hellman) until the peer answers
// them with cookie replies instead. A handshake of ours started then gets a cookie reply too,
// and its retry carries a mac2 made from that cookie, which the loaded peer accepts.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/cookie.hpp"
#include "corvel/tunnel/reconfigure.hpp"
#include "corvel/tunnel/state.hpp"
#include "tests/e2e/faults/device_dump.hpp"
#include "tests/e2e/load/tunnel_client.hpp"

namespace corvel::testing {
namespace {

using namespace std::chrono;

constexpr int kPeerPort = 51820;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Initiations with random contents and a valid mac1 for the peer, sent from a socket of their
// own at `perSecond` for at most `limit` or until stopped. They are made beforehand, so that
// the rate holds in instrumented builds too; the peer cannot tell a repeated one from a new
// one without its Diffie-Hellman. The cookie replies that come back to that socket show that
// the peer is under load.
class Flood {
public:
    Flood(long perSecond, seconds limit) {
        wg::CookieGenerator macs;  // as any sender to the peer's public key computes them
        macs.setPeerKey(keyFromHex(env("CORVEL_PEER_PUBLIC_KEY")));
        std::mt19937 random(11);
        for (auto& d : initiations_) {
            d.resize(wg::kInitiationSize);
            for (auto& b : d) b = static_cast<std::uint8_t>(random());
            d[0] = wg::kTypeInitiation, d[1] = d[2] = d[3] = 0;
            macs.addMacs(d);
        }
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        auto peer = loopback(kPeerPort);
        connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        thread_ = std::thread([this, perSecond, limit] { run(perSecond, limit); });
    }
    ~Flood() {
        stop();
        close(fd_);
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    long sent() const { return sent_; }
    long cookieReplies() const { return cookieReplies_; }
    bool ranOut() const { return ranOut_; }

private:
    void run(long perSecond, seconds limit) {
        std::uint8_t in[256];
        const auto begin = steady_clock::now();
        while (running_) {
            if (steady_clock::now() - begin >= limit) {
                ranOut_ = true;
                break;
            }
            std::this_thread::sleep_until(begin + microseconds(sent_ * 1'000'000 / perSecond));
            for (int burst = 0; burst < 64; ++burst, ++sent_) {
                const auto& d = initiations_[sent_ % initiations_.size()];
                send(fd_, d.data(), d.size(), MSG_DONTWAIT);
            }
            for (ssize_t n; (n = recv(fd_, in, sizeof in, MSG_DONTWAIT)) >= 0;)
                if (n == wg::kCookieReplySize && in[0] == wg::kTypeCookieReply) ++cookieReplies_;
        }
    }

    std::array<std::vector<std::uint8_t>, 1024> initiations_;
    int fd_;
    std::atomic<bool> running_{true};
    std::atomic<bool> ranOut_{false};
    std::atomic<long> sent_{0};
    std::atomic<long> cookieReplies_{0};
    std::thread thread_;
};

// What passes on the loopback interface between our engine's UDP port and the peer: the
// cookie replies the peer sends us, and our initiations, with or without a mac2. A kernel
// filter keeps the flood out of the capture so that nothing of ours is dropped behind it.
class Capture {
public:
    explicit Capture(int ours) : ours_(ours) {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, 0);
        const auto port = static_cast<std::uint32_t>(ours);
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // IP protocol
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // fragment offset
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // IP header length
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),   // source port
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 2, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  // destination port
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xffff),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        setTimeouts(fd_, milliseconds(100));
        thread_ = std::thread([this] { run(); });
    }
    ~Capture() {
        running_ = false;
        thread_.join();
        close(fd_);
    }
    long cookieReplies() const { return cookieReplies_; }
    long initiations() const { return initiations_; }
    long initiationsWithMac2() const { return withMac2_; }

private:
    void run() {
        std::uint8_t frame[65536];
        while (running_) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from),
                                 &length);
            // The loopback shows each datagram twice, leaving and arriving: count it once.
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) ||
                from.sll_pkttype == PACKET_OUTGOING)
                continue;
            auto ip = reinterpret_cast<const iphdr*>(frame);
            const std::size_t header = ip->ihl * 4u;
            auto udp = reinterpret_cast<const udphdr*>(frame + header);
            const std::uint8_t* payload = frame + header + sizeof(udphdr);
            const std::size_t size = ntohs(udp->len) - sizeof(udphdr);
            const int source = ntohs(udp->source), destination = ntohs(udp->dest);
            if (source == kPeerPort && destination == ours_ && size == wg::kCookieReplySize &&
                payload[0] == wg::kTypeCookieReply)
                ++cookieReplies_;
            if (source == ours_ && destination == kPeerPort && size == wg::kInitiationSize &&
                payload[0] == wg::kTypeInitiation) {
                ++initiations_;
                const std::uint8_t* mac2 = payload + size - 16;
                if (std::any_of(mac2, mac2 + 16, [](std::uint8_t b) { return b != 0; }))
                    ++withMac2_;
            }
        }
    }

    int ours_;
    int fd_;
    std::atomic<bool> running_{true};
    std::atomic<long> cookieReplies_{0}, initiations_{0}, withMac2_{0};
    std::thread thread_;
};

// On the build machine 10,000 such initiations a second never put the fixture's peer under
// load within 15 s, 15,000 did within half a second; the flood sends a few times that.
TEST(CookieReply, PeerUnderLoadAnswersWithACookieAndOurRetryWithItSucceeds) {
    constexpr std::uint64_t kBytes = 1 << 16;
    const int socksPort = freePort();
    ASSERT_FALSE(tunnel::start(peerConfig(), env("CORVEL_TUNNEL_ADDR"), 1420,
                               env("CORVEL_PEER_INNER") + "/24", 0, socksPort, 0, ""));
    ASSERT_EQ(tunnel::handshake(), 0) << "no traffic yet, so no handshake";
    const int ourPort = std::stoi(valueOf(dump(), "listen_port"));
    Capture capture(ourPort);

    Flood flood(50'000, seconds(40));
    const auto floodBegan = steady_clock::now();
    while (flood.cookieReplies() == 0 && !flood.ranOut() &&
           steady_clock::now() - floodBegan < seconds(10))
        std::this_thread::sleep_for(milliseconds(10));
    const auto loaded = steady_clock::now();
    std::printf("peer under load after %lld ms and %ld initiations\n",
                static_cast<long long>(duration_cast<milliseconds>(loaded - floodBegan).count()),
                flood.sent());
    ASSERT_GT(flood.cookieReplies(), 0) << "the peer never came under load";

    // Traffic starts our handshake; a download goes through once it is done. The loaded peer
    // leaves some initiations unanswered, each costing one retransmission time, and the
    // proxy's dial gives up after 20 s, so the client tries again.
    std::atomic<std::uint64_t> got{0};
    std::thread client([&] {
        for (int attempt = 0; attempt < 3 && got < kBytes; ++attempt)
            got = download(socksPort, kBytes);
    });
    while (tunnel::handshake() == 0 && !flood.ranOut())
        std::this_thread::sleep_for(milliseconds(20));
    const auto handshakeDone = steady_clock::now();
    // The flood still draws cookie replies after our handshake: the peer took our initiation
    // while it was under load.
    const long floodRepliesAtHandshake = flood.cookieReplies();
    std::this_thread::sleep_for(milliseconds(300));
    const long floodRepliesAfter = flood.cookieReplies();
    const bool floodRanOut = flood.ranOut();
    flood.stop();
    client.join();
    std::printf("waited %lld ms for the handshake under load; flood: %ld initiations, %ld "
                "cookie replies; ours: %ld initiations (%ld with mac2), %ld cookie replies\n",
                static_cast<long long>(
                    duration_cast<milliseconds>(handshakeDone - loaded).count()),
                flood.sent(), flood.cookieReplies(), capture.initiations(),
                capture.initiationsWithMac2(), capture.cookieReplies());

    EXPECT_FALSE(floodRanOut) << "no handshake while the flood lasted";
    EXPECT_GT(tunnel::handshake(), 0);
    EXPECT_GE(capture.cookieReplies(), 1);
    // The first initiation had no cookie to make a mac2 from; a retry had one.
    EXPECT_GE(capture.initiationsWithMac2(), 1);
    EXPECT_LT(capture.initiationsWithMac2(), capture.initiations());
    EXPECT_GT(floodRepliesAfter, floodRepliesAtHandshake);
    EXPECT_EQ(got.load(), kBytes);
    tunnel::stop();
}

}  // namespace
}  // namespace corvel::testing
