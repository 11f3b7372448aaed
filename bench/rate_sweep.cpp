#include "rate_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "actuators/schedule.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"
#include "hardware/sim.h"
#include "motion/move.h"
#include "motion/move_schedule.h"
#include "motion/position.h"
#include "probe.h"
#include "report.h"

namespace bench {

namespace {

// 2, 5, 10, 20 kHz per winch, then on to where the machine gives up.
constexpr std::uint64_t Periods_us[] = {500, 200, 100, 50, 40, 30, 25, 20};
// Length of each move: full run, smoke run.
constexpr double MoveSeconds[2] = {1.0, 0.05};
// What "sustained" allows: the achieved rate this close to the commanded
// one, no gap closer than this share of the interval.
constexpr double RateTolerance = 0.01;
constexpr double GapShare = 0.75;
constexpr int Winches = 3;
// Step starts one move records per winch: 2 s at 50 kHz.
constexpr std::size_t StepCapacity = std::size_t{1} << 17;
constexpr double NsPerUs = 1000.0;

// The start of every step of each winch (its step pin going HIGH), with a
// nanosecond stamp, into arrays touched before the first move.
struct StepRecord {
    std::uint64_t t_ns[Winches][StepCapacity];
    std::size_t count[Winches];
    bool overflow;
};
StepRecord* record = nullptr;

void recordStep(const sim::Event& e, void* /*context*/) {
    if (!probe.started || e.call != sim::Call::digitalWrite || e.b != hw::High) return;
    for (int w = 0; w < Winches; ++w) {
        if (e.a != Axes[w].pins[1]) continue;
        std::size_t& n = record->count[w];
        if (n == StepCapacity) {
            record->overflow = true;
            return;
        }
        record->t_ns[w][n++] = now_ns();
        return;
    }
}

// The densest move of about n steps per winch from home: straight down,
// every cable paying out alike (the anchors lie on a circle about the
// origin), as far as the rate's move needs.
Pose densestDescent(std::uint64_t n) {
    const Point& a = Anchors[0];
    const double r2 = a.x * a.x + a.y * a.y;
    const double home = std::sqrt(r2 + a.z * a.z);
    const double to = home + static_cast<double>(n);
    const double z = a.z - std::sqrt(to * to - r2);
    return Pose{0,
                0,
                static_cast<std::int32_t>(std::lround(z)),
                {StartAngle_deg, StartAngle_deg, StartAngle_deg}};
}

void resetRig() {
    rehomeAtOrigin();
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Tilt) setAxisPosition(static_cast<Axis>(a), 0.0);
        if (Axes[a].kind == AxisKind::Servo) *Axes[a].angle = StartAngle_deg;
    }
}

// One move at the rig's pace, its figures added to the row.
void runOne(const Pose& target, RateRow& row, std::vector<double>& gaps, std::vector<double>& slots,
            double& slowest) {
    resetRig();
    double current[AxisCount];
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
    const MoveTargets t = planMove(target, Anchors, current);
    // The schedule the product will play, for each step's time in it.
    const std::uint64_t plan0 = now_ns();
    const MovePlan plan = movePlan(&t, 1);
    const Schedule schedule = planMoveSchedule(plan, moveWarp(plan));
    const double plan_ms = static_cast<double>(now_ns() - plan0) / 1e6;
    row.plan_ms = std::max(row.plan_ms, plan_ms);

    for (int w = 0; w < Winches; ++w) record->count[w] = 0;
    record->overflow = false;
    const auto maxSteps = static_cast<std::uint64_t>(t.maxSteps);
    armMove(rig().moveStepPeriod_us * maxSteps, 0, false);
    probe.product = true;
    MoveToCoordinates(target);
    const MoveProbe p = probe;
    disarm();

    const MoveTiming& timing = lastMoveTiming();
    const std::size_t kept = timing.late.count < LateShiftsKept
                                 ? static_cast<std::size_t>(timing.late.count)
                                 : LateShiftsKept;
    row.shifts += timing.late.count;
    // Past the shifts kept, a step's place in the shifted schedule is not
    // known: the row's slot error means nothing then.
    if (timing.late.count > static_cast<std::uint64_t>(LateShiftsKept)) row.shiftsLost = true;
    row.shiftDelay_ms += static_cast<double>(timing.late.total_us) / 1000.0;
    if (record->overflow) ++row.overflows;
    ++row.moves;
    const double start = static_cast<double>(p.start_ns);
    for (int w = 0; w < Winches; ++w) {
        const std::size_t n = record->count[w];
        if (n != static_cast<std::size_t>(magnitude(t.delta[w]))) ++row.mismatches;
        row.steps += n;
        LaneWalk walk(schedule.lanes[w]);
        std::size_t shift = 0;
        double shifted_ns = 0;
        for (std::size_t k = 0; k < n && !walk.done(); ++k) {
            const double at_ns = walk.nextTime().value();
            walk.step();
            // Every shift due at or before this step moves it on.
            while (shift < kept && static_cast<double>(timing.shifts[shift].slot_us) * NsPerUs <=
                                       at_ns + shifted_ns) {
                shifted_ns += static_cast<double>(timing.shifts[shift].by_us) * NsPerUs;
                ++shift;
            }
            const double actual = static_cast<double>(record->t_ns[w][k]);
            slots.push_back((actual - start - at_ns - shifted_ns) / NsPerUs);
            if (k > 0)
                gaps.push_back(static_cast<double>(record->t_ns[w][k] - record->t_ns[w][k - 1]) /
                               NsPerUs);
        }
        if (n > 1) {
            const double span_s =
                static_cast<double>(record->t_ns[w][n - 1] - record->t_ns[w][0]) / 1e9;
            const double hz = static_cast<double>(n - 1) / span_s;
            slowest = std::min(slowest, hz);
        }
    }
    if (p.ended && p.end_ns > p.start_ns) {
        const double cpu = 100.0 * static_cast<double>(p.cpuEnd_ns - p.cpuStart_ns) /
                           static_cast<double>(p.end_ns - p.start_ns);
        row.cpu_pct = std::max(row.cpu_pct, cpu);
    }
}

}  // namespace

void runRateSweep(RateSweep& out, int size, int reps) {
    static StepRecord storage;
    record = &storage;
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    out = RateSweep{};
    out.ran = true;
    out.moveSeconds = MoveSeconds[size];
    const Rig before = rig();
    sim::setObserver(recordStep, nullptr);
    for (std::uint64_t period : Periods_us) {
        Rig r = before;
        r.moveStepPeriod_us = period;
        installRig(r);
        RateRow row;
        row.period_us = period;
        row.commanded_hz = 1e6 / static_cast<double>(period);
        const auto n = static_cast<std::uint64_t>(out.moveSeconds * row.commanded_hz);
        const Pose target = densestDescent(n);
        std::vector<double> gaps, slots;
        double slowest = INFINITY;
        // One warm-up move at the rate, then the measured ones.
        {
            RateRow warm;
            std::vector<double> g, s;
            double w = INFINITY;
            runOne(target, warm, g, s, w);
        }
        for (int rep = 0; rep < reps; ++rep) runOne(target, row, gaps, slots, slowest);
        row.achieved_hz = std::isfinite(slowest) ? slowest : 0;
        row.gap_us = summarize(gaps);
        row.slot_us = summarize(slots);
        if (row.shiftsLost) row.slot_us.p99 = row.slot_us.max = NAN;
        const double interval_us = static_cast<double>(period);
        row.sustained = row.mismatches == 0 && row.overflows == 0 &&
                        row.achieved_hz >= row.commanded_hz * (1 - RateTolerance) &&
                        row.achieved_hz <= row.commanded_hz * (1 + RateTolerance) &&
                        row.gap_us.min >= GapShare * interval_us;
        if (row.sustained && row.commanded_hz > out.highestSustained_hz) {
            out.highestSustained_hz = row.commanded_hz;
        }
        out.rows.push_back(row);
    }
    installRig(before);
    resetRig();
    installRecorder();
}

}  // namespace bench

namespace bench {

void printRateSweep(const RateSweep& s) {
    if (!s.ran) return;
    say("\nrate sweep: the three winches together (densest move, equal counts), real clock, "
        "moves of %s s; the rig's move step period lowered from the default 500 us; slot error "
        "against the schedule, shifts included\n",
        fmt(s.moveSeconds, 2).c_str());
    std::vector<Row> rows;
    rows.push_back({"period us", "rate/winch", "achieved", "ratio", "gap min", "p50", "p99", "max",
                    "slot err p99", "max", "shifts", "delay ms", "CPU %", "plan ms", "sustained"});
    for (const RateRow& r : s.rows) {
        rows.push_back({std::to_string(r.period_us), fmt(r.commanded_hz, 0), fmt(r.achieved_hz, 0),
                        fmt(r.commanded_hz > 0 ? r.achieved_hz / r.commanded_hz : 0, 4),
                        fmt(r.gap_us.min, 1), fmt(r.gap_us.p50, 1), fmt(r.gap_us.p99, 1),
                        fmt(r.gap_us.max, 1), fmt(r.slot_us.p99, 1), fmt(r.slot_us.max, 1),
                        std::to_string(r.shifts), fmt(r.shiftDelay_ms, 2), fmt(r.cpu_pct, 0),
                        fmt(r.plan_ms, 2), yes(r.sustained)});
    }
    printTable(rows);
    say("  highest rate sustained (within 1 %% of the commanded rate, no gap under 3/4 of the "
        "interval): %s steps/s per winch\n",
        s.highestSustained_hz > 0 ? fmt(s.highestSustained_hz, 0).c_str() : "none");
}

}  // namespace bench
