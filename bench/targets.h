// What the step-timing benchmark compares and the targets it judges by
// (docs/step-timing.md has the reasons for each).
//
// Six configurations run the same moves: the baseline (baseline_move.cpp),
// the product without real-time priority (the fallback where it is not
// permitted: what the product did before it had real-time scheduling) and the
// product as built, each once on the idle machine and once with a busy
// process on every CPU. Targets are judged on the product's figures.
#pragma once

#include <string>
#include <vector>

#include "figures.h"
#include "moves.h"
#include "report.h"

namespace bench {

enum ConfigIndex {
    Baseline,
    Fallback,
    Product,
    BaselineLoaded,
    FallbackLoaded,
    ProductLoaded,
    ConfigCount
};

struct Config {
    const char* key;
    const char* column;  // table heading
    Impl impl;
    bool realTime;
    bool loaded;
};
extern const Config Configs[ConfigCount];

// ---- Targets ---------------------------------------------------------------------
// Idle, kept from before real-time scheduling:
constexpr double SlotP99Single_us = 50;  // slot error p99, one cable alone
constexpr double SlotP99Dense_us = 100;  // slot error p99, the other moves
constexpr double SlotMax_us = 200;
constexpr double JitterP99_us = 30;
constexpr double PulseP99_us = 30;
constexpr double PulseMin_us = 5;   // also loaded: never a pulse under 5 us
constexpr double BetterFactor = 3;  // at least this much better than the baseline...
// ...or on time at the move clock's whole-microsecond resolution.
constexpr double ClockResolution_us = 1.0;
// With a busy process on every CPU (also: 0 settle steps in every move):
constexpr double LoadedSlotP99Densest_us = 50;
constexpr double LoadedSlotMaxDensest_us = 500;
constexpr double GapRunsShare = 1.0;  // densest moves without a gap under 250 us
// Idle and loaded: the timed phase of the densest move uses at most half a
// core, so the kernel's real-time throttling (95 % of each second) never acts.
constexpr double TimedCpuDensest_pct = 50;
constexpr double LatencyP99_us = 1000;  // command latency, idle
// CPU of the controller waiting for a command, % of one core (the busy poll
// takes all of one).
constexpr double IdleCpu_pct = 1;

// The table rows of one move kind from its six configurations' figures;
// clears allMet when a target is missed.
std::vector<Row> moveRows(MoveKind kind, const Figures (&f)[ConfigCount], bool& allMet);

}  // namespace bench
