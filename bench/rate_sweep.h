// The rate sweep of the step-timing benchmark: the three winches stepping
// together (the densest move, equal counts: straight down from home) at rising rates, on the real
// clock at real-time priority where permitted, the rig's move step period
// lowered from the default 500 us (2 kHz per winch) to 20 us (50 kHz): what
// each rate achieves against what it was commanded, how close two steps of a
// winch came, how far the steps lay from their schedule, how often the phase
// clock shifted, the timed phase's CPU, and the highest rate sustained.
//
// Sustained: every move of the rate ran within 1 % of the commanded rate
// and no two steps of a winch came closer than 3/4 of the interval.
#pragma once

#include <cstdint>
#include <vector>

#include "figures.h"

namespace bench {

// The sweep's target: at this period (20 kHz per winch) the rate is
// sustained and the steps lie within this of their schedule at p99 (us), on
// a quiet machine.
constexpr std::uint64_t SweepTargetPeriod_us = 50;
constexpr double SweepSlotP99_us = 10;

struct RateRow {
    std::uint64_t period_us = 0;
    double commanded_hz = 0;  // per winch
    double achieved_hz = 0;   // per winch, the slowest move's
    Summary gap_us;           // between two steps of a winch
    Summary slot_us;          // step time minus its time in the schedule, shifts included
    std::uint64_t moves = 0, steps = 0, mismatches = 0, overflows = 0;
    std::uint64_t shifts = 0;  // late events that shifted the phase clock
    double shiftDelay_ms = 0;  // their delays in all
    double cpu_pct = 0;        // of one core, in the timed phase
    double plan_ms = 0;        // the longest planning of a move's schedule
    bool shiftsLost = false;   // a move shifted more often than it keeps: no slot error
    bool sustained = false;
};

struct RateSweep {
    bool ran = false;
    double moveSeconds = 0;  // length of each move
    std::vector<RateRow> rows;
    double highestSustained_hz = 0;  // 0: none
};

// Runs the sweep: reps moves of moveSeconds at each rate. Installs each
// rig and the default one again at the end; replaces the simulator observer
// while it runs and puts installRecorder's back.
void runRateSweep(RateSweep& out, int size, int reps);
// The sweep's table on the report stream.
void printRateSweep(const RateSweep& s);

}  // namespace bench
