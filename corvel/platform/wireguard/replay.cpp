#include "corvel/platform/wireguard/replay.hpp"

#include <algorithm>

#include "corvel/platform/wireguard/constants.hpp"

namespace corvel::wg {

bool ReplayWindow::accept(std::uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    const std::uint64_t word = counter / kWordBits;
    if (!any_ || counter > newest_) {
        const std::uint64_t newestWord = any_ ? newest_ / kWordBits : 0;
        if (!any_) {
            bits_.fill(0);
        } else {
            // Clear the words that the window slides over.
            const std::uint64_t steps = std::min<std::uint64_t>(word - newestWord, kWords);
            for (std::uint64_t i = 1; i <= steps; ++i) bits_[(newestWord + i) % kWords] = 0;
        }
        newest_ = counter;
        any_ = true;
    } else if (newest_ - counter > kReplayWindow) {
        return false;
    }
    std::uint64_t& slot = bits_[word % kWords];
    const std::uint64_t bit = 1ull << (counter % kWordBits);
    if (slot & bit) return false;
    slot |= bit;
    return true;
}

void ReplayWindow::reset() {
    newest_ = 0;
    any_ = false;
    bits_.fill(0);
}

}  // namespace corvel::wg
