// The replay window: each counter once, a window of 2048 behind the newest.
#include <gtest/gtest.h>

#include <vector>

#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/replay.hpp"

namespace corvel::wg {
namespace {

TEST(ReplayWindow, SequencesOfCounters) {
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::uint64_t w = kReplayWindow;
    const Case cases[] = {
        {"in order", {{0, true}, {1, true}, {2, true}}},
        {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
        {"out of order inside the window", {{10, true}, {3, true}, {7, true}, {3, false}}},
        {"oldest inside the window", {{w, true}, {0, true}, {0, false}}},
        {"just outside the window", {{w + 1, true}, {0, false}, {1, true}}},
        {"big jump clears old bits", {{5, true}, {5 + 10 * w, true}, {5 + 9 * w, true}, {5, false}}},
        {"jump then every counter of the window once",
         {{3 * w, true}, {2 * w, true}, {2 * w + 1, true}, {3 * w - 1, true}, {2 * w + 1, false}}},
        {"word boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}}},
        {"limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~0ull, false}}},
    };
    for (const auto& c : cases) {
        ReplayWindow win;
        for (const auto& s : c.steps) {
            EXPECT_EQ(win.accept(s.counter), s.accepted) << c.name << ": counter " << s.counter;
        }
    }
}

TEST(ReplayWindow, WholeWindowAcceptedOnceInAnyOrder) {
    ReplayWindow win;
    const std::uint64_t top = 5000;
    ASSERT_TRUE(win.accept(top));
    // Every counter of the window, backwards, is new once and a replay afterwards.
    for (std::uint64_t c = top - 1; c >= top - kReplayWindow; --c) ASSERT_TRUE(win.accept(c)) << c;
    for (std::uint64_t c = top; c >= top - kReplayWindow; --c) ASSERT_FALSE(win.accept(c)) << c;
    EXPECT_FALSE(win.accept(top - kReplayWindow - 1));
    win.reset();
    EXPECT_TRUE(win.accept(0));
}

}  // namespace
}  // namespace corvel::wg
