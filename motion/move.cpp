#include "motion/move.h"

#include <cmath>
#include <cstdio>

#include "actuators/drivers.h"
#include "actuators/player.h"
#include "actuators/schedule.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/outcome.h"
#include "common/ramp.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "motion/move_schedule.h"

namespace {

MoveTiming lastTiming;

void currentPositions(double (&current)[AxisCount]) {
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
}

// The timed phase: the move's schedule played to its end. A hold waits in
// the loop; without a ramp the move goes on as if the hold had not been,
// with one the rest starts again from the start rate at the resume:
// planned afresh here, outside the loop, from where every axis stood.
Outcome playMove(const MovePlan& plan, MoveWarp warp, const Schedule& schedule, Schedule& rest) {
    Playback playback(schedule, &lastTiming, warp.ramp.on);
    std::uint64_t made[AxisCount] = {};
    for (;;) {
        const Played played = playback.play();
        if (played == Played::Done) return Outcome::Done;
        if (played == Played::Stopped) return Outcome::Stopped;
        // Where the move stood: the nominal time of its last step, and each
        // axis's last step, from which its next interval counts.
        double held_ns = 0;
        Nanos from[AxisCount];
        for (int a = 0; a < AxisCount; ++a) {
            made[a] += playback.made(static_cast<Axis>(a));
            if (made[a] == 0) continue;
            const double at_ns = nominalOfStep_ns(plan, static_cast<Axis>(a), made[a]);
            if (at_ns > held_ns) held_ns = at_ns;
            from[a] = nanosOf(warp.phase_ns(at_ns));
        }
        warp = warp.restart(held_ns, static_cast<double>(playback.heldPhase_us()) * 1000.0);
        rest = planMoveSchedule(plan, warp, made, from);
        playback.replace(rest);
    }
}

// The late bound of a move's longest axis at its pace (hw::playWindow).
std::uint64_t lateBoundAtPace_us() {
    const std::uint64_t quarter = rig().moveStepPeriod_us / LatePassDivisor;
    return quarter > LateFloor_us ? quarter : LateFloor_us;
}

// "timer too late": every late pass of the move, on standard error (standard
// output stays as it is). Nothing when the phase kept its schedule.
void reportLatePasses(const Pose& p, const LatePasses& late) {
    if (late.count == 0) return;
    std::fprintf(stderr,
                 "cablerig: timer too late in the move to X=%ld, Y=%ld, Z=%ld: %llu pass%s more "
                 "than %llu us late, %llu us in all (the longest %llu us); every axis waited "
                 "together and the move ended %llu us later\n",
                 long{p.x}, long{p.y}, long{p.z}, static_cast<unsigned long long>(late.count),
                 late.count == 1 ? "" : "es", static_cast<unsigned long long>(lateBoundAtPace_us()),
                 static_cast<unsigned long long>(late.total_us),
                 static_cast<unsigned long long>(late.longest_us),
                 static_cast<unsigned long long>(late.total_us));
}

void printSettleLine(const AxisRow& row, double target) {
    if (row.kind == AxisKind::Servo) {
        std::printf(row.settleFormat, static_cast<std::int32_t>(target), *row.angle);
    } else {
        std::printf(row.settleFormat, target, *row.position);
    }
}

// Each axis in turn stepped onto its target at its settle pause, one step
// (and one log line) at a time, through the same loop.
Outcome runSettlePhase(const MoveTargets& t) {
    for (int a = 0; a < AxisCount; ++a) {
        const Axis axis = static_cast<Axis>(a);
        const AxisRow& row = Axes[a];
        for (int dir : {+1, -1}) {
            while (dir > 0 ? t.target[a] > axisPosition(axis) : t.target[a] < axisPosition(axis)) {
                const Schedule step = pacedSteps(axis, dir, 1, row.settlePause_us, 0, Ramp{});
                Playback playback(step, nullptr, false);
                if (playback.play() == Played::Stopped) return Outcome::Stopped;
                printSettleLine(row, t.target[a]);
            }
        }
    }
    return Outcome::Done;
}

}  // namespace

Pose currentPose() {
    Pose p{currentX, currentY, currentZ, {}};
    for (const AxisRow& row : Axes) {
        if (row.kind == AxisKind::Servo) p.servo[row.index] = *row.angle;
    }
    return p;
}

MoveTargets computeMoveTargets(const Pose& p) {
    std::printf("Moving to X=%ld, Y=%ld, Z=%ld, Servo3=%d, Servo4=%d, Servo5=%d\n", long{p.x},
                long{p.y}, long{p.z}, p.servo[0], p.servo[1], p.servo[2]);
    double current[AxisCount];
    currentPositions(current);
    const MoveTargets t = planMove(p, Anchors, current);
    std::printf(
        "length1New - length1 = %lf, length2New - length2 = %lf, length3New - length3 = %lf\n",
        t.target[Cable1] - current[Cable1], t.target[Cable2] - current[Cable2],
        t.target[Cable3] - current[Cable3]);
    return t;
}

const MoveTiming& lastMoveTiming() {
    return lastTiming;
}

namespace {

// A straight-line move's segments, planned before the clock starts: each a
// plan from where the one before ends.
MoveTargets segmentPlans[StraightSegmentsMax];

// Splits the move from the commanded position to target into segments
// within the rig's tolerance of the straight line; returns how many, their
// plans in segmentPlans.
int planStraightLine(const Pose& target) {
    const Pose from = currentPose();
    const Point a{static_cast<double>(from.x), static_cast<double>(from.y),
                  static_cast<double>(from.z)};
    const Point b{static_cast<double>(target.x), static_cast<double>(target.y),
                  static_cast<double>(target.z)};
    // The path between two whole-step positions adds up to
    // StraightLineGrain_steps to a segment's own deviation: the segments are
    // planned within what is left of the tolerance.
    const double tolerance = rig().straightLineTolerance_mm * rig().stepsPerMm;
    const double planned = tolerance - StraightLineGrain_steps > tolerance / 2
                               ? tolerance - StraightLineGrain_steps
                               : tolerance / 2;
    const int n = straightLineSegments(Anchors, a, b, planned, StraightSegmentsMax);
    double current[AxisCount];
    currentPositions(current);
    for (int i = 0; i < n; ++i) {
        const double f = static_cast<double>(i + 1) / n;
        auto along = [f](std::int32_t p, std::int32_t q) {
            return static_cast<std::int32_t>(
                std::llround(p + f * (static_cast<double>(q) - static_cast<double>(p))));
        };
        Pose p = target;
        if (i + 1 < n) {
            p.x = along(from.x, target.x);
            p.y = along(from.y, target.y);
            p.z = along(from.z, target.z);
            for (int s = 0; s < 3; ++s) p.servo[s] = along(from.servo[s], target.servo[s]);
        }
        segmentPlans[i] = planMove(p, Anchors, current);
        for (int a_ = 0; a_ < AxisCount; ++a_) current[a_] = segmentPlans[i].target[a_];
    }
    return n;
}

}  // namespace

Outcome MoveToCoordinates(const Pose& target) {
    const MoveTargets targets = computeMoveTargets(target);
    lastTiming.late = LatePasses{};
    const MoveTargets* plans = &targets;
    int segments = 1;
    if (rig().straightLines) {
        segments = planStraightLine(target);
        plans = segmentPlans;
    }
    // Everything is planned before the clock starts.
    const MovePlan plan = movePlan(plans, segments);
    const MoveWarp warp = moveWarp(plan);
    const Schedule schedule = planMoveSchedule(plan, warp);
    Schedule rest;
    Outcome outcome = Outcome::Done;
    {
        const hw::RealTimeScope realTime;
        outcome = playMove(plan, warp, schedule, rest);
        if (outcome == Outcome::Done) outcome = runSettlePhase(plans[segments - 1]);
    }
    reportLatePasses(target, lastTiming.late);
    if (outcome == Outcome::Stopped) return Outcome::Stopped;
    currentX = target.x;
    currentY = target.y;
    currentZ = target.z;
    return Outcome::Done;
}
