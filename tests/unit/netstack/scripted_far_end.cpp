#include "scripted_far_end.hpp"

#include <algorithm>

namespace corvel::netstack::testing {

namespace {

std::uint32_t ipv4(const net::IpAddr& a) {
    return std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
           std::uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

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

// The Internet checksum's running sum of 16-bit words.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
    if (n % 2 != 0) acc += std::uint32_t{p[n - 1]} << 8;
    return acc;
}

std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc);
}

}  // namespace

ScriptedFarEnd::ScriptedFarEnd(wg::Tun& tun, const net::IpAddr& ours, const net::IpAddr& theirs,
                               std::uint16_t theirPort)
    : tun_(tun), ours_(ipv4(ours)), theirs_(ipv4(theirs)), theirPort_(theirPort) {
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
    const std::size_t tcpLen = 20 + options + s.data.size();
    std::vector<std::uint8_t> p(20 + tcpLen);
    std::uint16_t ourPort;
    {
        std::lock_guard lock(mutex_);
        ourPort = ourPort_;
    }
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint32_t>(p.size()));
    put16(&p[6], 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;
    put32(&p[12], theirs_);
    put32(&p[16], ours_);
    put16(&p[10], fold(sum16(p.data(), 20)));

    std::uint8_t* t = &p[20];
    put16(t, theirPort_);
    put16(t + 2, ourPort);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    t[12] = static_cast<std::uint8_t>((20 + options) / 4 << 4);
    t[13] = s.flags;
    put16(t + 14, s.window);
    if (s.mss) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, *s.mss);
    }
    std::copy(s.data.begin(), s.data.end(), t + 20 + options);
    std::uint32_t pseudo = sum16(&p[12], 8) + 6 + static_cast<std::uint32_t>(tcpLen);
    put16(t + 16, fold(sum16(t, tcpLen, pseudo)));
    tun_.write(p);
}

std::optional<std::uint32_t> ScriptedFarEnd::acceptSyn(std::uint32_t isn, std::uint16_t window) {
    auto syn = next([](const Segment& s) { return s.flags == Segment::kSyn; }, std::chrono::seconds(5));
    if (!syn) return std::nullopt;
    send({.seq = isn, .ack = syn->seq + 1, .flags = Segment::kSyn | Segment::kAck,
          .window = window, .mss = 1380});
    return syn->seq + 1;
}

}  // namespace corvel::netstack::testing
