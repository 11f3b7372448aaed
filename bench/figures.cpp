/*
 * Turns the raw samples of an Accum into the figures that get reported. Each sample vector is
 * reduced to percentiles and extremes, counters are carried over, and totals become ratios or
 * per-move averages. Each division has a fallback for a zero divisor, so a configuration that ran
 * nothing still gives finite numbers.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>

namespace bench {

Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // Nearest rank, counted from 1: with 10 values p50 takes ceil(5.0) = 5, so v[4], and p99 takes
    // ceil(9.9) = 10, so v[9]. A rank of 0 is held at the first element.
    auto rank = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[i == 0 ? 0 : i - 1];
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = v.back();
    s.min = v.front();
    return s;
}

Figures figuresOf(const Accum& a) {
    Figures f;
    f.present = a.moves > 0;
    f.slot = summarize(a.slot_us);
    f.jitter = summarize(a.jitter_us);
    f.width = summarize(a.width_us);
    f.minGap = summarize(a.minGap_us);
    f.steps = a.steps;
    f.settle = a.settle;
    f.moves = a.moves;
    f.allocs = a.allocs;
    f.mismatches = a.mismatches;
    f.overflows = a.overflows;
    f.timedShare_pct = a.steps == 0 ? 100.0
                                    : 100.0 * static_cast<double>(a.steps - a.settle) /
                                          static_cast<double>(a.steps);
    f.lengthRatio = a.nominal_ns > 0 ? a.timed_ns / a.nominal_ns : 0;
    f.cpu_pct = a.cpuWall_ns > 0 ? 100.0 * a.cpu_ns / a.cpuWall_ns : 0;
    f.movesGapAtLeast = static_cast<std::uint64_t>(std::count_if(
        a.minGap_us.begin(), a.minGap_us.end(), [](double gap) { return gap >= MinGapTarget_us; }));
    f.preemptions = a.preemptions;
    f.pageFaults = a.pageFaults;
    f.runDelay_ms = a.runDelay_ns / 1e6;
    // Dividing by 1 when there were no moves keeps both averages finite.
    const double moves = a.moves > 0 ? static_cast<double>(a.moves) : 1.0;
    f.latePerMove = static_cast<double>(a.latePasses) / moves;
    f.lateDelayPerMove_ms = a.lateDelay_us / 1e3 / moves;
    return f;
}

}  // namespace bench
