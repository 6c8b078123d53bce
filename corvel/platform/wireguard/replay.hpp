// The sliding window of transport counters: each counter is accepted once, and counters more
// than kReplayWindow behind the newest seen are refused.
#pragma once

#include <array>
#include <cstdint>

namespace corvel::wg {

inline constexpr std::uint64_t kReplayWindow = 2048;

class ReplayWindow {
public:
    // True, and the counter recorded, when the counter is new and inside the window. Call
    // only after the packet authenticated, so forged counters cannot move the window.
    bool accept(std::uint64_t counter);
    void reset();

private:
    static constexpr std::uint64_t kWordBits = 64;
    // One word more than the window, so the word of the newest counter never shares bits
    // with the oldest still inside.
    static constexpr std::size_t kWords = kReplayWindow / kWordBits + 1;

    std::uint64_t newest_ = 0;
    bool any_ = false;
    std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace corvel::wg
