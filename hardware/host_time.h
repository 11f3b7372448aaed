// Host time services shared by the hardware backends: a monotonic clock, a
// sleep that resumes after signals, and the real-time scheduling of the
// stepping loops (hardware.h says what each is for). Not part of the hardware
// layer's interface; only the backends include this. host_time.cpp also
// defines the seam's hw::hostClock_us, the host's clock in every backend.
#pragma once

#include <time.h>

#include <cstdint>

#include "common/config.h"

namespace host {

// CLOCK_MONOTONIC in microseconds.
std::uint64_t monotonic_us();

// Waits until pause_ns have passed on CLOCK_MONOTONIC: a sleep that resumes
// after every signal that interrupts it (absolute deadline, so no drift from
// restarts) and ends early only for the immediate stop (host_stop.h), or for
// pauses under SpinBelow_ns a busy wait on the clock, which a sleep could not
// keep short and no signal ends. A pause of 0 returns at once.
void sleepFor_ns(std::uint64_t pause_ns);

// The deadline of sleepFor_ns: start plus pause_ns, exact for every pause
// (2^64 - 1 ns is 584 years, a dwell of 2^32 - 1 s 136 years), or the
// latest time a timespec holds where the sum would pass it. start.tv_nsec
// is in [0, 1e9), as the clock gives it.
timespec deadlineAfter(const timespec& start, std::uint64_t pause_ns);

// Lowers the calling thread's timer slack to TimerSlack_ns. With the
// kernel's default of 50 us every short sleep overshoots by about that much,
// which would swallow most of a 500 us step slot.
void minimiseTimerSlack();

// hw::setUpRealTime: tries SCHED_FIFO at RealTimePriority once and goes back
// to normal priority; 0 or the errno of the refusal. Until it has said 0 the
// two calls below do nothing.
int probeRealTime();
// hw::enterRealTime, hw::leaveRealTime for the calling thread, nesting.
void enterRealTime();
void leaveRealTime();
// The wake-ahead of the slot wait (common/config.h has the rule): learns
// from the lateness of each wake-up, forgets slowly, stays within its
// bounds. Pure, for the tests.
struct WakeAhead {
    double lateness_us = static_cast<double>(SlotWakeAhead_us - WakeAheadMargin_us);
    void learn(std::uint64_t late_us);
    std::uint64_t ahead_us() const;
};

// How much of its recent waits the slot wait spun (common/config.h has the
// rule): each wait's spin and length, forgotten slowly. Pure, for the tests.
struct SpinShare {
    double spun = 0;
    double waited = 0;
    void note(std::uint64_t spun_us, std::uint64_t waited_us);
    // At most SpinShareMax of the recent waits' time was spun.
    bool under() const;
};

// hw::waitForSlot with the deadline on CLOCK_MONOTONIC in microseconds: at
// real-time priority sleeps to the wake-ahead before it, learns from how
// late it woke, and spins the rest; otherwise returns at once.
void waitForSlot_us(std::uint64_t deadline_us);
// The wake-ahead the next slot wait sleeps to (us).
std::uint64_t slotWakeAhead_us();

}  // namespace host
