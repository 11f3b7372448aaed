// The results of one benchmark run, and their report: the table on the
// report stream and the figures as JSON (docs/step-timing.md shows a run).
#pragma once

#include <string>
#include <vector>

#include "audit.h"
#include "command_latency.h"
#include "figures.h"
#include "profiles.h"
#include "rate_sweep.h"
#include "targets.h"
#include "wakeup_latency.h"

namespace bench {

// Controllers whose command latency and idle CPU are measured: the baseline,
// the product with the busy poll, the product as built.
constexpr std::size_t LatencyControllers = 3;

struct Results {
    bool smoke = false;
    int reps = 0;
    std::string startLoad, endLoad;  // load averages
    double stealIdle_pct = 0, stealLoaded_pct = 0, movesSeconds = 0;
    bool allocCounting = false, loadStarted = true;
    int realTimeRefusal = 0;  // hw::setUpRealTime's answer
    Figures fig[MoveKindCount][ConfigCount];
    MachineLimit limit;
    int wakeUpSamples = 0;
    bool latencyRun = false;
    std::vector<LatencyResult> lat;  // LatencyControllers: baseline, busy poll, product
    bool auditRun = false, audited = false;
    AuditResult audit;
    std::string auditError;
    ProfileAccum profiles[2][ProfileCount];  // idle, loaded
    RateSweep sweep;
};

// Prints the report; clears allMet when a target is missed. Returns what did
// not run properly ("" when everything did).
std::string printResults(const Results& r, bool& allMet);

// The figures as JSON into path; false when it cannot be written.
bool writeJson(const Results& r, bool allMet, const std::string& broken, const std::string& path);

}  // namespace bench
