/*
 * Turns the figures of one move kind into the rows of a text table and judges the product against
 * its targets. moveRows supplies, for each figure, a function that picks it, a target text and a
 * verdict worked out beforehand. The row helper applies that function to every configuration, so
 * the cells follow the order of Configs, then come the ratios, the target and the verdict. A
 * missed target clears the caller's allMet and nothing here sets it again, so the caller starts it
 * at true and can pass it through several tables.
 */
#include "targets.h"

namespace bench {

// Indexed by ConfigIndex, so the entries must stay in the order of that enum. The same order gives
// the column headings and the cells below them.
const Config Configs[ConfigCount] = {
    {"baseline", "base", Impl::Baseline, false, false},
    {"fallback", "noRT", Impl::Product, false, false},
    {"product", "prod", Impl::Product, true, false},
    {"baseline_loaded", "base+L", Impl::Baseline, false, true},
    {"fallback_loaded", "noRT+L", Impl::Product, false, true},
    {"product_loaded", "prod+L", Impl::Product, true, true},
};

namespace {

// Either condition is enough. A product figure of 30 us needs a baseline of at least 90 us, while
// one of 0.8 us passes whatever the baseline is, since it lies within the clock's resolution.
bool better(double baseline, double product) {
    return product <= ClockResolution_us || baseline >= BetterFactor * product;
}

using Pick = double (*)(const Figures&);

// One row: the figure in every configuration, the ratios baseline / product
// idle and loaded, the target text and its verdict ("" where none).
Row row(const std::string& label, const Figures (&f)[ConfigCount], Pick pick, int decimals,
        bool ratios, const std::string& target, int verdict, bool& allMet) {
    // Cells are appended by position and must match the heading built in moveRows: label, one per
    // configuration, two ratios, target, met. Unused cells are pushed as empty strings to keep the
    // later ones in their columns.
    Row r{label};
    for (int c = 0; c < ConfigCount; ++c) r.push_back(fmt(pick(f[c]), decimals));
    r.push_back(ratios ? ratio(pick(f[Baseline]), pick(f[Product])) : "");
    r.push_back(ratios ? ratio(pick(f[BaselineLoaded]), pick(f[ProductLoaded])) : "");
    r.push_back(target);
    if (verdict < 0) {
        r.push_back("");
    } else {
        // Only a verdict of exactly 0 counts as a miss; a negative one leaves allMet alone.
        if (verdict == 0) allMet = false;
        r.push_back(yes(verdict == 1));
    }
    return r;
}

}  // namespace

std::vector<Row> moveRows(MoveKind kind, const Figures (&f)[ConfigCount], bool& allMet) {
    const Figures& b = f[Baseline];
    const Figures& p = f[Product];
    const Figures& pl = f[ProductLoaded];
    const bool dense = kind == Densest;
    const double slotTarget = kind == Single ? SlotP99Single_us : SlotP99Dense_us;
    // Verdicts have three values: None for a row that is only shown, 1 for met, 0 for missed.
    constexpr int None = -1;
    auto v = [](bool ok) { return ok ? 1 : 0; };

    std::vector<Row> rows;
    Row head{"figure"};
    for (const Config& c : Configs) head.push_back(c.column);
    for (const char* h : {"b/p", "b/p+L", "target", "met"}) head.push_back(h);
    rows.push_back(head);
    auto add = [&](const std::string& label, Pick pick, int decimals, bool ratios,
                   const std::string& target, int verdict) {
        rows.push_back(row(label, f, pick, decimals, ratios, target, verdict, allMet));
    };
    add(
        "steps (all moves)", [](const Figures& x) { return double(x.steps); }, 0, false, "", None);
    // Judged on both the idle and the loaded product, so one settle step under load is a miss.
    add(
        "settle steps", [](const Figures& x) { return double(x.settle); }, 0, true, "0; L 0",
        v(p.settle == 0 && pl.settle == 0));
    add(
        "timed-phase share %", [](const Figures& x) { return x.timedShare_pct; }, 1, false, "",
        None);
    add(
        "slot error p50 us", [](const Figures& x) { return x.slot.p50; }, 1, true, "", None);
    // The limit and the threefold gain apply to the idle figures; the densest move must also keep
    // its loaded limit. For example, a densest move with baseline 400, product 60 and loaded
    // product 45 passes: 60 <= 100, 400 >= 180 and 45 <= 50.
    add(
        "slot error p99 us", [](const Figures& x) { return x.slot.p99; }, 1, true,
        "<=" + fmt(slotTarget, 0) + ",x3" +
            (dense ? "; L<=" + fmt(LoadedSlotP99Densest_us, 0) : std::string()),
        v(p.slot.p99 <= slotTarget && better(b.slot.p99, p.slot.p99) &&
          (!dense || pl.slot.p99 <= LoadedSlotP99Densest_us)));
    add(
        "slot error max us", [](const Figures& x) { return x.slot.max; }, 1, true,
        "<=" + fmt(SlotMax_us, 0) + ",x3" +
            (dense ? "; L<=" + fmt(LoadedSlotMaxDensest_us, 0) : std::string()),
        v(p.slot.max <= SlotMax_us && better(b.slot.max, p.slot.max) &&
          (!dense || pl.slot.max <= LoadedSlotMaxDensest_us)));
    add(
        "interval jitter p50 us", [](const Figures& x) { return x.jitter.p50; }, 1, true, "", None);
    add(
        "interval jitter p99 us", [](const Figures& x) { return x.jitter.p99; }, 1, true,
        "<=" + fmt(JitterP99_us, 0) + ",x3",
        v(p.jitter.p99 <= JitterP99_us && better(b.jitter.p99, p.jitter.p99)));
    add(
        "interval jitter max us", [](const Figures& x) { return x.jitter.max; }, 1, true, "", None);
    add(
        "shortest step gap us", [](const Figures& x) { return x.minGap.min; }, 1, false, "", None);
    {
        // Built by hand because each cell is a pair of counts, such as 19/20, which a Pick
        // returning one double cannot give.
        Row r{"moves, no gap < " + fmt(MinGapTarget_us, 0) + " us"};
        for (const Figures& x : f) {
            r.push_back(std::to_string(x.movesGapAtLeast) + "/" + std::to_string(x.minGap.n));
        }
        r.push_back("");
        r.push_back("");
        if (dense) {
            // Without the test for n > 0, a run with no samples would pass as 0 >= 0. At a share
            // of 1.0 every move counts: 20 of 20 passes, 19 of 20 misses.
            const bool ok = pl.minGap.n > 0 && static_cast<double>(pl.movesGapAtLeast) >=
                                                   GapRunsShare * static_cast<double>(pl.minGap.n);
            if (!ok) allMet = false;
            r.push_back("L>=" + fmt(100 * GapRunsShare, 0) + "%");
            r.push_back(yes(ok));
        }
        rows.push_back(r);
    }
    // Left out when the idle product has no pulse widths, so a summary without samples is not
    // judged.
    if (p.width.n > 0) {
        add(
            "winch pulse HIGH p50 us", [](const Figures& x) { return x.width.p50; }, 1, true, "",
            None);
        // The ratios are shown for information; unlike slot error and jitter, the verdict has no
        // threefold condition.
        add(
            "winch pulse HIGH p99 us", [](const Figures& x) { return x.width.p99; }, 1, true,
            "<=" + fmt(PulseP99_us, 0), v(p.width.p99 <= PulseP99_us));
        add(
            "winch pulse HIGH max us", [](const Figures& x) { return x.width.max; }, 1, true, "",
            None);
        // A lower limit, so the comparison is reversed, and it must hold both idle and loaded.
        add(
            "winch pulse HIGH min us", [](const Figures& x) { return x.width.min; }, 1, false,
            ">=" + fmt(PulseMin_us, 0) + "; L",
            v(p.width.min >= PulseMin_us && pl.width.min >= PulseMin_us));
    }
    add(
        "late passes per move", [](const Figures& x) { return x.latePerMove; }, 2, false, "", None);
    add(
        "late delay per move ms", [](const Figures& x) { return x.lateDelayPerMove_ms; }, 3, false,
        "", None);
    add(
        "timed length / (500 x maxSteps)", [](const Figures& x) { return x.lengthRatio; }, 3, false,
        "", None);
    // Only the densest move has a CPU limit; for the others the figure is shown with no target.
    add(
        "timed-phase CPU % of a core", [](const Figures& x) { return x.cpu_pct; }, 1, false,
        dense ? "<=" + fmt(TimedCpuDensest_pct, 0) + "; L" : std::string(),
        dense ? v(p.cpu_pct <= TimedCpuDensest_pct && pl.cpu_pct <= TimedCpuDensest_pct) : None);
    add(
        "allocations on timed path", [](const Figures& x) { return double(x.allocs); }, 0, false,
        "0; L", v(p.allocs == 0 && pl.allocs == 0));
    // The noise rows carry no verdict: they help to explain an outlier above but cannot fail the
    // run.
    add(
        "noise: page faults in moves", [](const Figures& x) { return double(x.pageFaults); }, 0,
        false, "", None);
    add(
        "noise: preemptions in moves", [](const Figures& x) { return double(x.preemptions); }, 0,
        false, "", None);
    add(
        "noise: run-queue wait ms", [](const Figures& x) { return x.runDelay_ms; }, 2, false, "",
        None);
    return rows;
}

}  // namespace bench
