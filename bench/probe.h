// Measurement hooks of the step-timing benchmark.
//
//   move probe      fed by every reading of a move's clock (the product's
//                   hw::moveClock_us through a link-time wrapper, the
//                   baseline's own clock directly): counts the passes of the
//                   timed loop, stamps the start and the end of the timed
//                   phase in wall time and in the thread's CPU time;
//   edge recorder   the simulator observer: every hardware call of a move
//                   with a nanosecond timestamp into a preallocated array;
//   alloc counter   malloc and friends counted while the timed phase runs
//                   (alloc_count.c).
//
// On the timed path these cost a few loads, stores and one vDSO clock
// reading per hardware call: no allocation, no system call, no page fault
// (the array is touched once before the first move). At the start and at the
// end of the timed phase the probe reads the thread's CPU time (one system
// call each, outside the audit window) and, in audit mode, makes a marker
// system call for strace to bracket the phase with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hardware/sim.h"
#include "motion/move.h"

extern "C" {
// Set while the timed phase runs; where the counting allocator is linked in
// (the benchmark), malloc, calloc, realloc and the aligned variants count
// into benchAllocCount while it is non-zero.
extern volatile int benchAllocArmed;
extern volatile unsigned long benchAllocCount;
}

namespace bench {

// CLOCK_MONOTONIC in nanoseconds (a vDSO call, no system call).
std::uint64_t now_ns();
// CPU time of the calling thread in nanoseconds (a system call).
std::uint64_t threadCpu_ns();

// One hardware call of a move as the observer saw it.
struct EdgeEvent {
    std::uint64_t t_ns;
    std::int32_t a;  // pin or GPIO
    std::int32_t b;  // level or width
    std::uint8_t call;
};

// Events of one move; a move of the benchmark makes at most a few times
// 10000 calls.
constexpr std::size_t EventCapacity = std::size_t{1} << 18;

struct MoveProbe {
    // Set by armMove before a move.
    bool armed;
    bool audit;
    std::uint64_t duration_us;     // 500 us x maxSteps
    std::uint64_t clockPeriod_us;  // wrap period of the move clock, 0: none
    // Filled during the move.
    bool started;                // the start reading has been taken
    bool ended;                  // the reading that ends the phase came
    std::uint64_t startReading;  // first reading, in the clock's units
    std::uint64_t start_ns;      // monotonic time of that reading
    std::uint64_t end_ns;        // monotonic time of the reading that ended the phase
    std::uint64_t cpuStart_ns;   // thread CPU time at the start and at the end
    std::uint64_t cpuEnd_ns;
    std::uint64_t passes;  // readings after the first one
    bool product;          // the product's move: its phase ends later by its late passes' shifts
    std::uint64_t pinCallsStart;  // sim::pinWriteCalls at the start and at the end
    std::uint64_t pinCallsEnd;
    std::size_t eventCount;
    std::size_t eventsAtEnd;  // events before the reading that ended the phase
    bool overflow;
};

extern MoveProbe probe;
extern EdgeEvent events[EventCapacity];

// When false, the product's hw::enterRealTime does nothing (link_wraps.cpp):
// its stepping runs as where real-time priority is not permitted.
extern bool realTimeAllowed;

// Registers the edge recorder as the simulator observer and touches every
// page of the event array.
void installRecorder();

// Prepares the probe for one move of duration_us (500 x maxSteps).
void armMove(std::uint64_t duration_us, std::uint64_t clockPeriod_us, bool audit);
// Ends the measurement of the move; events stay readable until the next arm.
void disarm();

// The audit markers: failed writes to fd -1 with a recognisable text.
void auditMarker(bool start);

// Called with every reading of a move clock, before the loop uses it.
inline void onMoveClock(std::uint64_t reading) {
    MoveProbe& p = probe;
    if (!p.armed) return;
    if (!p.started) {
        p.started = true;
        p.startReading = reading;
        p.start_ns = now_ns();
        p.cpuStart_ns = threadCpu_ns();
        p.pinCallsStart = sim::pinWriteCalls();
        benchAllocArmed = 1;
        if (p.audit) auditMarker(true);
        return;
    }
    ++p.passes;
    if (p.ended) return;
    std::uint64_t r = reading;
    if (p.clockPeriod_us != 0 && r < p.startReading) r += p.clockPeriod_us;
    // The product's shifts so far (lastMoveTiming is kept up as the phase
    // runs; a shift comes after the reading of its pass).
    const std::uint64_t shifted = p.product ? lastMoveTiming().late.total_us : 0;
    if (r - p.startReading >= p.duration_us + shifted) {
        p.ended = true;
        p.end_ns = now_ns();
        p.eventsAtEnd = p.eventCount;
        p.pinCallsEnd = sim::pinWriteCalls();
        benchAllocArmed = 0;
        if (p.audit) auditMarker(false);
        p.cpuEnd_ns = threadCpu_ns();
    }
}

}  // namespace bench
