// The deadline of a real-clock pause, in process: a dwell of the largest
// value a positions record holds (2^31 - 1 s, 68 years) cannot be slept
// through in a test. With a 32-bit time_t the deadline's seconds would
// overflow (undefined; in practice it lands in the past and the dwell ends at
// once), so the deadline must be exactly start + pause, whatever the width.
#include "hardware/host_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr std::int64_t LargestDwell_s = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t LargestPause_s = std::numeric_limits<std::uint32_t>::max();
// A Pi that has been up for ten years.
constexpr std::int64_t TenYears_s = std::int64_t{10} * 365 * 24 * 3600;

TEST(PauseDeadline, IsStartPlusThePauseToTheNanosecond) {
    struct Case {
        const char* what;
        std::int64_t start_s;
        long start_ns;
        std::uint64_t pause_ns;
        std::int64_t deadline_s;
        long deadline_ns;
    };
    const Case cases[] = {
        {"largest dwell, ten years up", TenYears_s, 999999999, LargestDwell_s * NanosPerSecond,
         TenYears_s + LargestDwell_s, 999999999},
        {"largest pause_s, ten years up", TenYears_s, 0, LargestPause_s * NanosPerSecond,
         TenYears_s + static_cast<std::int64_t>(LargestPause_s), 0},
        {"largest pause in ns", 0, 1, std::numeric_limits<std::uint64_t>::max(), 18446744073,
         709551616},
        {"nanoseconds carry into the seconds", 5, 999999999, 1, 6, 0},
        {"5 us step pulse", 7, 999997000, 5000, 8, 2000},
    };
    for (const Case& c : cases) {
        timespec start{};
        start.tv_sec = static_cast<time_t>(c.start_s);
        start.tv_nsec = c.start_ns;
        const timespec deadline = host::deadlineAfter(start, c.pause_ns);
        EXPECT_EQ(static_cast<std::int64_t>(deadline.tv_sec), c.deadline_s) << c.what;
        EXPECT_EQ(deadline.tv_nsec, c.deadline_ns) << c.what;
    }
}

TEST(PauseDeadline, StopsAtTheLatestTimeInsteadOfWrapping) {
    constexpr time_t Latest = std::numeric_limits<time_t>::max();
    timespec start{};
    start.tv_sec = Latest - 1;
    start.tv_nsec = 500000000;
    const timespec deadline = host::deadlineAfter(start, 2 * NanosPerSecond);
    EXPECT_EQ(deadline.tv_sec, Latest);
    EXPECT_EQ(deadline.tv_nsec, 999999999);
}

}  // namespace

// The slot wait's wake-ahead: up at once with a late wake-up, down slowly
// while wake-ups are prompt, always within its bounds.
TEST(WakeAhead, FollowsTheLatenessItMeetsWithinItsBounds) {
    struct Step {
        std::uint64_t late_us;  // one wake-up this late...
        int times;              // ...this many times in a row
        std::uint64_t lo_us;    // then the wake-ahead lies in [lo, hi]
        std::uint64_t hi_us;
    };
    const Step steps[] = {
        {0, 0, SlotWakeAhead_us, SlotWakeAhead_us},           // before any wake-up
        {200, 1, 220, 220},                                   // learns at once: lateness + margin
        {5, 700, 115, 125},                                   // about 700 prompt ones halve it
        {5, 5000, SlotWakeAheadMin_us, SlotWakeAheadMin_us},  // a prompt machine: the floor
        {5000, 1, SlotWakeAheadMax_us, SlotWakeAheadMax_us},  // a stall: the ceiling
        {5000, 1000, SlotWakeAheadMax_us, SlotWakeAheadMax_us},
    };
    host::WakeAhead w;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.late_us) + " x " + std::to_string(s.times));
        for (int i = 0; i < s.times; ++i) w.learn(s.late_us);
        EXPECT_GE(w.ahead_us(), s.lo_us);
        EXPECT_LE(w.ahead_us(), s.hi_us);
    }
}

// The slot wait's spin share: waits longer than the wake-ahead spin a part
// of themselves and are never held back; waits shorter than it (a fast
// pace) would spin through, and are made to sleep half of themselves often
// enough that the spin stays at its share of the time.
TEST(SpinShare, KeepsTheSpinOfShortWaitsToItsShare) {
    struct Case {
        std::uint64_t wait_us;   // every wait this long...
        std::uint64_t ahead_us;  // ...with this wake-ahead
        double lo, hi;           // the share of the last 5000 waits spun
        bool everHeld;           // some wait held to half of itself
    };
    const Case cases[] = {
        {450, 100, 0.22, 0.23, false},                             // the default pace
        {45, 100, SpinShareMax - 0.1, SpinShareMax + 0.01, true},  // 20 kHz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait_us);
        host::SpinShare share;
        double spun = 0;
        double waited = 0;
        bool held = false;
        for (int i = 0; i < 10000; ++i) {
            std::uint64_t ahead = c.ahead_us < c.wait_us ? c.ahead_us : c.wait_us;
            if (!share.under() && ahead > c.wait_us / 2) {
                ahead = c.wait_us / 2;
                held = true;
            }
            share.note(ahead, c.wait_us);
            if (i >= 5000) {
                spun += static_cast<double>(ahead);
                waited += static_cast<double>(c.wait_us);
            }
        }
        EXPECT_GE(spun / waited, c.lo);
        EXPECT_LE(spun / waited, c.hi);
        EXPECT_EQ(held, c.everHeld);
    }
}
