// A far end of the tunnel that speaks TCP over IPv4 segment by segment, as a test script
// says: it sees every packet the stack under test sends and hands it hand-made segments, so a
// test can put the stack into states that a well-behaved peer rarely produces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::netstack::testing {

struct Segment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;  // the TCP header's flag bits
    std::uint16_t window = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::uint16_t> mss;  // an MSS option, for a SYN

    static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
    bool pureAck() const { return flags == kAck && data.empty(); }
};

class ScriptedFarEnd {
public:
    // The far end at `theirs`, port `theirPort`, in front of the stack whose interface is `tun`
    // and whose address is `ours`.
    ScriptedFarEnd(wg::Tun& tun, const net::IpAddr& ours, const net::IpAddr& theirs,
                   std::uint16_t theirPort);
    ~ScriptedFarEnd();

    // The next segment that the stack sends and `wanted` accepts (earlier ones are passed
    // over), within `limit`.
    std::optional<Segment> next(std::function<bool(const Segment&)> wanted,
                                std::chrono::milliseconds limit);

    // Sends `s` to the stack's port that the latest received segment came from.
    void send(const Segment& s);

    // Waits for the stack's SYN and answers it with sequence number `isn`, the MSS of a
    // 1420-byte MTU and `window`; the stack's first sequence number after the SYN, if one came.
    std::optional<std::uint32_t> acceptSyn(std::uint32_t isn, std::uint16_t window);

private:
    void received(std::span<const std::uint8_t> packet);

    wg::Tun& tun_;
    net::IpAddr ours_, theirs_;
    std::uint16_t theirPort_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Segment> queue_;
    std::uint16_t ourPort_ = 0;
};

}  // namespace corvel::netstack::testing
