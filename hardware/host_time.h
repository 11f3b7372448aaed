// Host time services shared by both hardware backends: a monotonic clock and
// a sleep that resumes after signals. Not part of the hardware layer's
// interface; only the backends include this.
#pragma once

#include <time.h>

#include <cstdint>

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

}  // namespace host
