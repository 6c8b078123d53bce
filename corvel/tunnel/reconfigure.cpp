// Further configuration of the running device, its newest handshake time and the rebind of
// its UDP sockets.
#include "corvel/tunnel/reconfigure.hpp"

#include <limits>
#include <mutex>

#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

constexpr std::string_view handshakeKey = "last_handshake_time_sec=";

}  // namespace

// Overflow counts from the digits read before the first wrong character.
std::int64_t handshakeSeconds(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    constexpr auto maxU = std::numeric_limits<std::uint64_t>::max();
    constexpr auto maxS = std::numeric_limits<std::int64_t>::max();
    constexpr auto minS = std::numeric_limits<std::int64_t>::min();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (maxU - digit) / 10) return negative ? minS : maxS;
        value = value * 10 + digit;
    }
    if (negative) {
        if (value > static_cast<std::uint64_t>(maxS) + 1) return minS;
        return static_cast<std::int64_t>(0 - value);
    }
    if (value > static_cast<std::uint64_t>(maxS)) return maxS;
    return static_cast<std::int64_t>(value);
}

std::int64_t newestHandshake(std::string_view dump) {
    std::int64_t newest = 0;
    for (;;) {
        auto end = dump.find('\n');
        auto line = dump.substr(0, end);
        if (line.starts_with(handshakeKey)) {
            auto value = handshakeSeconds(line.substr(handshakeKey.size()));
            if (value > newest) newest = value;
        }
        if (end == std::string_view::npos) break;
        dump.remove_prefix(end + 1);
    }
    return newest;
}

Status setPeer(const std::string& config) {
    std::lock_guard lock(stateLock);
    if (!device) return Error{"not running"};
    return device->ipcSet(config);
}

std::int64_t handshake() {
    std::shared_ptr<wg::Device> current;
    {
        std::lock_guard lock(stateLock);
        current = device;
    }
    if (!current) return 0;
    auto dump = current->ipcGet();
    if (!dump) return 0;
    return newestHandshake(dump.value());
}

void bump() {
    std::lock_guard lock(stateLock);
    if (!device) return;
    (void)device->bindUpdate();
}

}  // namespace corvel::tunnel
