// The figures of the step-timing benchmark: what one kind of move measured
// in one configuration, accumulated over its moves, and their summaries
// (docs/step-timing.md says what each figure means).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Summary {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0, min = 0;
};

// Nearest-rank percentiles of v (copied: the caller's order stays).
Summary summarize(std::vector<double> v);

// What the moves of one kind measured in one configuration.
struct Accum {
    std::vector<double> slot_us, jitter_us, width_us;
    // Per move: the shortest time between two consecutive steps of one axis
    // (moves with fewer than two steps on every axis add nothing).
    std::vector<double> minGap_us;
    std::uint64_t steps = 0, settle = 0, moves = 0, allocs = 0, mismatches = 0, overflows = 0;
    // Timed phase: its real length against 500 us x maxSteps, and the
    // thread's CPU time in it.
    double timed_ns = 0, nominal_ns = 0, cpu_ns = 0, cpuWall_ns = 0;
    // The noise the moves met: times another task took the CPU, the time
    // this thread was runnable but waiting for a CPU, page faults.
    std::uint64_t preemptions = 0, pageFaults = 0;
    double runDelay_ns = 0;
    // The product's late passes (motion/move_clock.h) and their delays.
    std::uint64_t latePasses = 0;
    double lateDelay_us = 0;
};

struct Figures {
    bool present = false;
    Summary slot, jitter, width, minGap;
    std::uint64_t steps = 0, settle = 0, moves = 0, allocs = 0, mismatches = 0, overflows = 0;
    double timedShare_pct = 0;          // steps made by the timed phase / all steps
    double lengthRatio = 0;             // timed phase length / (500 us x maxSteps)
    double cpu_pct = 0;                 // CPU of one core the timed phase used
    std::uint64_t movesGapAtLeast = 0;  // moves whose shortest gap >= MinGapTarget_us
    std::uint64_t preemptions = 0, pageFaults = 0;
    double runDelay_ms = 0;
    double latePerMove = 0;          // late passes per move
    double lateDelayPerMove_ms = 0;  // their delay per move
};

// The shortest gap a winch may see between two of its steps (us): half its
// 500 us slot. A stall followed by catch-up passes packs steps far closer;
// the product's late-pass rule keeps every gap at 3/4 of the interval or more.
constexpr double MinGapTarget_us = 250;

Figures figuresOf(const Accum& a);

}  // namespace bench
