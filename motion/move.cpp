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
#include "motion/stretch.h"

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
        planMoveSchedule(rest, plan, warp, made, from);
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
                static Schedule step;
                pacedSteps(step, axis, dir, 1, row.settlePause_us, 0, Ramp{});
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
    for (std::size_t c = 0; c < CableCount; ++c) {
        const Axis a = cableAxis(c);
        std::printf("%slength%zuNew - length%zu = %lf", c == 0 ? "" : ", ", c + 1, c + 1,
                    t.target[a] - current[a]);
    }
    std::printf("\n");
    return t;
}

const MoveTiming& lastMoveTiming() {
    return lastTiming;
}

namespace {

// A straight-line move's segments, planned before the clock starts: each a
// plan from where the one before ends.
MoveTargets segmentPlans[StraightSegmentsMax];
// The cables' steps of each segment, for the check of the path.
std::int64_t segmentCables[StraightSegmentsMax][CableCount];

// The plans of n equal segments of the line from the whole-step point pa
// (where the cables stand: current) to pb (where the plain move would end),
// into segmentPlans, the servos and the tilt interpolated with the position.
// Each segment's end is the whole-step pose nearest its point of the line;
// the last one's is the target.
void planSegments(int n, const Pose& from, const Pose& target, const Point& pa, const Point& pb,
                  const double (&start)[AxisCount]) {
    double current[AxisCount];
    for (int a = 0; a < AxisCount; ++a) current[a] = start[a];
    for (int i = 0; i < n; ++i) {
        const double f = static_cast<double>(i + 1) / n;
        auto along = [f](double p, double q) {
            return static_cast<std::int32_t>(std::llround(p + f * (q - p)));
        };
        Pose p = target;
        if (i + 1 < n) {
            p.x = along(pa.x, pb.x);
            p.y = along(pa.y, pb.y);
            p.z = along(pa.z, pb.z);
            for (int s = 0; s < 3; ++s) p.servo[s] = along(from.servo[s], target.servo[s]);
        }
        segmentPlans[i] = planMove(p, Anchors, current);
        for (std::size_t c = 0; c < CableCount; ++c) {
            segmentCables[i][c] = segmentPlans[i].delta[cableAxis(c)];
        }
        for (int a = 0; a < AxisCount; ++a) current[a] = segmentPlans[i].target[a];
    }
}

// Splits the move from where the machine stands to target into segments
// that keep every position the effector takes, step by step, within the
// rig's tolerance of the straight line between the whole-step points the
// move starts and ends at (what the dry run measures). The smooth
// proportional path of each segment must keep within it (its deviation
// shrinks with the square of its length: straightLineSegments), and on top
// of it the whole steps: each cable within a step of its proportional
// length, and each segment's ends whole-step poses near the line. No bound
// of the second part holds for every geometry (near the anchor plane a step
// of cable moves the effector far), so every candidate is checked step by
// step (wholeStepDeviation): the smooth path's count, then one and two
// more, then twice as many and so on. Returns how many segments, their plans
// in segmentPlans. A tolerance the rig's steps cannot keep is said on
// standard error, with how close the best candidate came.
int planStraightLine(const Pose& target) {
    const Pose from = currentPose();
    double current[AxisCount];
    currentPositions(current);
    const MoveTargets plain = planMove(target, Anchors, current);
    double fromCables[CableCount];
    double toCables[CableCount];
    for (std::size_t c = 0; c < CableCount; ++c) {
        fromCables[c] = current[cableAxis(c)];
        toCables[c] = plain.target[cableAxis(c)];
    }
    const Point pa = effectorAtCableLengths(Anchors, fromCables);
    const Point pb = effectorAtCableLengths(Anchors, toCables);
    const double tolerance = rig().straightLineTolerance_mm * rig().stepsPerMm;
    const int smooth = straightLineSegments(Anchors, pa, pb, tolerance, StraightSegmentsMax);
    int best = smooth;
    double bestDeviation = -1;
    for (int n = smooth; n <= StraightSegmentsMax;
         n = n < smooth + 2 ? n + 1 : (n == StraightSegmentsMax ? n + 1 : 2 * n)) {
        if (n > StraightSegmentsMax) n = StraightSegmentsMax;
        planSegments(n, from, target, pa, pb, current);
        const double d = wholeStepDeviation(Anchors, fromCables, segmentCables, n, pa, pb);
        if (bestDeviation < 0 || d < bestDeviation) {
            best = n;
            bestDeviation = d;
        }
        if (!(d > tolerance)) return n;
    }
    std::fprintf(stderr,
                 "cablerig: the straight line to X=%ld, Y=%ld, Z=%ld cannot keep within %.3f mm "
                 "of the line in whole steps: it strays up to %.3f mm (%d segments)\n",
                 long{target.x}, long{target.y}, long{target.z}, rig().straightLineTolerance_mm,
                 bestDeviation / rig().stepsPerMm, best);
    planSegments(best, from, target, pa, pb, current);
    return best;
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
    // Everything is planned before the clock starts, into schedules kept
    // from move to move: their room is allocated once, for the largest.
    static Schedule schedule;
    static Schedule rest;
    const MovePlan plan = movePlan(plans, segments);
    const MoveWarp warp = moveWarp(plan);
    const std::uint64_t none[AxisCount] = {};
    const Nanos start[AxisCount] = {};
    planMoveSchedule(schedule, plan, warp, none, start);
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
