#include "scripted_far_end.hpp"

#include <algorithm>

#include "tests/unit/wireguard/packets.hpp"

namespace corvel::netstack::testing {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The TCP checksum: over the IPv4 pseudo header (addresses, protocol, length) and the segment.
std::uint16_t tcpChecksum(const net::IpAddr& src, const net::IpAddr& dst,
                          const std::vector<std::uint8_t>& segment) {
    std::vector<std::uint8_t> covered(12);
    std::copy_n(src.bytes.begin(), 4, covered.begin());
    std::copy_n(dst.bytes.begin(), 4, covered.begin() + 4);
    covered[9] = 6;
    put16(&covered[10], static_cast<std::uint32_t>(segment.size()));
    covered.insert(covered.end(), segment.begin(), segment.end());
    return wg::testing::internetChecksum(covered.data(), covered.size());
}

}  // namespace

ScriptedFarEnd::ScriptedFarEnd(wg::Tun& tun, const net::IpAddr& ours, const net::IpAddr& theirs,
                               std::uint16_t theirPort)
    : tun_(tun), ours_(ours), theirs_(theirs), theirPort_(theirPort) {
    tun_.setOutput([this](std::span<const std::uint8_t> packet) { received(packet); });
}

ScriptedFarEnd::~ScriptedFarEnd() { tun_.close(); }

void ScriptedFarEnd::received(std::span<const std::uint8_t> packet) {
    if (packet.size() < 40 || packet[0] >> 4 != 4 || packet[9] != 6) return;
    const std::size_t ihl = (packet[0] & 0x0F) * 4u;
    const std::size_t total = std::min<std::size_t>(get16(&packet[2]), packet.size());
    if (total < ihl + 20) return;
    const std::uint8_t* t = packet.data() + ihl;
    if (get16(t + 2) != theirPort_) return;
    const std::size_t offset = (t[12] >> 4) * 4u;
    if (ihl + offset > total) return;
    Segment s;
    s.seq = get32(t + 4);
    s.ack = get32(t + 8);
    s.flags = t[13] & 0x3F;
    s.window = get16(t + 14);
    s.data.assign(t + offset, packet.data() + total);
    {
        std::lock_guard lock(mutex_);
        ourPort_ = get16(t);
        queue_.push_back(std::move(s));
    }
    arrived_.notify_all();
}

std::optional<Segment> ScriptedFarEnd::next(std::function<bool(const Segment&)> wanted,
                                            std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!queue_.empty()) {
            Segment s = std::move(queue_.front());
            queue_.pop_front();
            if (wanted(s)) return s;
        }
        if (arrived_.wait_until(lock, until) == std::cv_status::timeout && queue_.empty())
            return std::nullopt;
    }
}

void ScriptedFarEnd::send(const Segment& s) {
    const std::size_t options = s.mss ? 4 : 0;
    std::vector<std::uint8_t> t(20 + options + s.data.size());
    std::uint16_t ourPort;
    {
        std::lock_guard lock(mutex_);
        ourPort = ourPort_;
    }
    put16(&t[0], theirPort_);
    put16(&t[2], ourPort);
    put32(&t[4], s.seq);
    put32(&t[8], s.ack);
    t[12] = static_cast<std::uint8_t>((20 + options) / 4 << 4);
    t[13] = s.flags;
    put16(&t[14], s.window);
    if (s.mss) {
        t[20] = 2;
        t[21] = 4;
        put16(&t[22], *s.mss);
    }
    std::copy(s.data.begin(), s.data.end(), t.begin() + 20 + static_cast<std::ptrdiff_t>(options));
    put16(&t[16], tcpChecksum(theirs_, ours_, t));
    tun_.write(wg::testing::ipv4Packet(theirs_, ours_, 6, t));
}

std::optional<std::uint32_t> ScriptedFarEnd::acceptSyn(std::uint32_t isn, std::uint16_t window) {
    auto syn = next([](const Segment& s) { return s.flags == Segment::kSyn; }, std::chrono::seconds(5));
    if (!syn) return std::nullopt;
    send({.seq = isn, .ack = syn->seq + 1, .flags = Segment::kSyn | Segment::kAck,
          .window = window, .mss = 1380});
    return syn->seq + 1;
}

}  // namespace corvel::netstack::testing
