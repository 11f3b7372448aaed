#include "motion/move.h"

#include <cmath>
#include <cstdio>

#include "actuators/drivers.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/outcome.h"
#include "common/ramp.h"
#include "common/rig.h"
#include "hardware/hardware.h"

namespace {

MoveTiming lastTiming;

// Everything the timed loop needs for one axis, computed before it starts.
struct TimedAxis {
    std::uint64_t interval_us;  // time between two step slots
    std::uint64_t lastFire_us;  // start of the most recent slot, from 0
    std::int64_t remaining;     // steps still to make
    int dir;                    // +1 or -1 (irrelevant while remaining is 0)
};

void currentPositions(double (&current)[AxisCount]) {
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
}

// The earliest slot (us from the start) at which an axis still has a step to
// make, or the end of the phase when none has.
std::uint64_t nextStepSlot_us(const TimedAxis (&axes)[AxisCount], std::uint64_t moveDuration_us) {
    std::uint64_t next = moveDuration_us;
    for (const TimedAxis& axis : axes) {
        const std::uint64_t slot = axis.lastFire_us + axis.interval_us;
        if (axis.remaining > 0 && slot < next) next = slot;
    }
    return next;
}

// Whether some axis has a step still to make in the slot at slot_us (the
// wait before the end of the phase has none).
bool hasStepAt(const TimedAxis (&axes)[AxisCount], std::uint64_t slot_us) {
    for (const TimedAxis& axis : axes) {
        if (axis.remaining > 0 && axis.lastFire_us + axis.interval_us == slot_us) return true;
    }
    return false;
}

// The move's time warp: from the plain schedule's phase time ("nominal":
// MoveStepPeriod_us per step of the longest axis, every other axis in
// proportion) to the phase time at which it happens, through the ramp of the
// longest axis (common/ramp.h). Every axis goes through the same warp, so all
// keep their proportions, start together and arrive together. Without a ramp
// both directions are the identity and the schedule is the plain one. A
// straight-line move runs its segments through windows of one ramp over all
// of them (offsetSteps, offset_s: where the segment begins on it), so it
// speeds up once and slows down once. A hold that re-plans the ramp (see
// MoveRamp) starts the warp again at the nominal time it stood at
// (fromNominal_us) and the phase time it resumed at (fromPhase_us), both 0
// until then; an exact pair of integers, so the warp never reads a nominal
// time before the one it stood at. Without a ramp no hold re-plans; a
// re-planned ramp with nothing left to ramp goes on at the plain pace.
struct Warp {
    Ramp ramp;
    double period_us;
    double offsetSteps = 0;
    double offset_s = 0;
    std::uint64_t fromNominal_us = 0;
    std::uint64_t fromPhase_us = 0;

    // Position on the ramp (steps) of the nominal time nominal_us.
    double position(std::uint64_t nominal_us) const {
        const std::uint64_t since_us =
            nominal_us > fromNominal_us ? nominal_us - fromNominal_us : 0;
        return offsetSteps + static_cast<double>(since_us) / period_us;
    }
    std::uint64_t real(std::uint64_t nominal_us) const {
        if (!ramp.on) {
            return fromPhase_us + (nominal_us > fromNominal_us ? nominal_us - fromNominal_us : 0);
        }
        const double t_us = (rampTime_s(ramp, position(nominal_us)) - offset_s) * 1e6;
        return fromPhase_us + (t_us > 0 ? static_cast<std::uint64_t>(std::llround(t_us)) : 0);
    }
    std::uint64_t nominal(std::uint64_t real_us) const {
        const std::uint64_t since_us = real_us > fromPhase_us ? real_us - fromPhase_us : 0;
        if (!ramp.on) return fromNominal_us + since_us;
        const double s = rampPosition(ramp, offset_s + static_cast<double>(since_us) / 1e6);
        const double u_us = (s - offsetSteps) * period_us;
        return fromNominal_us + (u_us > 0 ? static_cast<std::uint64_t>(std::floor(u_us)) : 0);
    }
    // How late a pass for the slot at nominal_us may come before it shifts
    // the phase clock: a share of the longest axis's interval there, the
    // shortest interval of the move at that moment (us).
    std::uint64_t lateBound(std::uint64_t nominal_us) const {
        if (!ramp.on) return static_cast<std::uint64_t>(period_us) / LatePassDivisor;
        return static_cast<std::uint64_t>(1e6 / rampRate(ramp, position(nominal_us))) /
               LatePassDivisor;
    }
};

// The ramp a move follows and where it begins on the move: origin_steps in
// steps of the longest axis from the move's start (over all segments of a
// straight line). 0 from the start; a hold moves it to where the move stood,
// with the ramp re-planned over what is left (restartRamp), so the rest of
// the move, its later segments too, speeds up again from the start rate: a
// stepper stood still while held and cannot take up the rate it had.
struct MoveRamp {
    Ramp ramp;
    double origin_steps = 0;
};

// The ramp of a run of steps of the longest axis at the rig's pace.
Ramp moveRamp(std::int64_t steps) {
    const RampSetting setting{rig().rampOn, rig().rampStartRate_steps_per_s,
                              rig().rampAcceleration_steps_per_s2};
    return planRamp(setting, steps, 1e6 / static_cast<double>(rig().moveStepPeriod_us));
}

// The window of the move's ramp for the segment that begins start_steps
// into the move.
Warp warpAt(const MoveRamp& ramp, double start_steps) {
    const double offsetSteps = start_steps - ramp.origin_steps;
    Warp w{ramp.ramp, static_cast<double>(rig().moveStepPeriod_us), offsetSteps, 0};
    if (ramp.ramp.on) w.offset_s = rampTime_s(ramp.ramp, offsetSteps);
    return w;
}

// After a hold: the ramp re-planned from where the segment that begins
// start_steps into the move stood (nominal_us of its phase) when held, and
// the segment's warp from there, starting at the phase time it resumed at.
// Once per hold, outside the passes: a square root at most.
Warp restartAfterHold(MoveRamp& ramp, const Warp& warp, double start_steps,
                      std::uint64_t nominal_us, std::uint64_t phase_us) {
    const double at_steps = start_steps + static_cast<double>(nominal_us) / warp.period_us;
    ramp.ramp = restartRamp(ramp.ramp, at_steps - ramp.origin_steps);
    ramp.origin_steps = at_steps;
    return Warp{ramp.ramp, warp.period_us, 0, 0, nominal_us, phase_us};
}

// The timed phase of one plan that begins start_steps into the move (0 but
// for a straight line's later segments) on the move's ramp, which a hold
// re-plans.
Outcome runTimedPhase(const MoveTargets& t, MoveRamp& ramp, double start_steps,
                      MoveTiming& timing) {
    Warp warp = warpAt(ramp, start_steps);
    // The plan's deltas still hold: nothing steps between planning and here.
    const std::uint64_t moveDuration_us =
        rig().moveStepPeriod_us * static_cast<std::uint64_t>(t.maxSteps);
    TimedAxis axes[AxisCount];
    for (int a = 0; a < AxisCount; ++a) {
        const std::int64_t count = magnitude(t.delta[a]);
        axes[a].interval_us = count == 0 ? moveDuration_us + IdleAxisExtra_us
                                         : moveDuration_us / static_cast<std::uint64_t>(count);
        axes[a].lastFire_us = 0;
        axes[a].remaining = count;
        axes[a].dir = t.delta[a] < 0 ? -1 : +1;
    }

    PhaseClock clock;
    clock.start_us = hw::moveClock_us();
    std::uint64_t elapsed_us = 0;  // nominal

    // Timing budget of one pass: the wait for the next slot that has a step
    // (at real-time priority a sleep to the wake-ahead before it and a
    // spin on the clock, both ended by the immediate stop; otherwise
    // nothing, and the passes themselves spin), one load of the
    // immediate-stop flag and of the hold and abort flags, one clock reading (a vDSO call, tens of
    // ns) and eight compares; with a ramp three square roots for the warp. Then for each axis whose
    // slot has come one driver call: two pin writes around the 5 us step pulse for a winch, four
    // coil writes for a tilt motor, one width for a servo; the pass's PinWriteBatch sends the
    // writes between two pauses as one seam call (one system call on the kernel backend). The
    // longest axis's slot is 500 us at the top rate; even with all eight stepping in one pass the
    // pass stays far inside it. Nothing else runs here: no output, no allocation, no branch that
    // the plan above could settle. A pass more than the late bound past its slot shifts the phase
    // clock by its delay (a few stores), so it makes that slot's steps and no
    // more: nothing is caught up, no two steps of an axis come closer than
    // 3/4 of its interval.
    while (moveDuration_us > elapsed_us) {
        const std::uint64_t slot_us = nextStepSlot_us(axes, moveDuration_us);
        const std::uint64_t due_us = warp.real(slot_us);
        hw::waitForSlot(clock.at(due_us));
        if (hw::holdRequested()) {
            // Held at this slot: no axis steps, and the phase clock stops for
            // all of them together (shifted by the time held), so the move
            // goes on after the resume with every axis in its proportions.
            // Without a ramp it goes on as if the hold had not been; with
            // one, the rest of the move starts again from the start rate at
            // the resume (the phase time it was held at), from where the
            // last pass left it.
            const std::uint64_t heldAt_us = hw::moveClock_us();
            const std::uint64_t heldPhase_us = clock.elapsed(heldAt_us);
            hw::waitWhileHeld();
            clock.shift(hw::moveClock_us() - heldAt_us);
            if (warp.ramp.on) {
                warp = restartAfterHold(ramp, warp, start_steps, elapsed_us, heldPhase_us);
            }
            if (!hw::commandCutShort()) continue;
        }
        if (hw::commandCutShort()) return Outcome::Stopped;
        std::uint64_t phase_us = clock.elapsed(hw::moveClock_us());
        if (phase_us > due_us + warp.lateBound(slot_us) && hasStepAt(axes, slot_us)) {
            const std::uint64_t late_us = phase_us - due_us;
            if (timing.late.count < LateShiftsKept) {
                timing.shifts[timing.late.count] = LateShift{due_us, late_us};
            }
            timing.late.note(late_us);
            clock.shift(late_us);
            phase_us = due_us;
        }
        // The warp's rounding never moves a slot: reached is reached.
        elapsed_us = warp.nominal(phase_us);
        if (phase_us >= due_us && elapsed_us < slot_us) elapsed_us = slot_us;
        if (phase_us < due_us && elapsed_us >= slot_us) elapsed_us = slot_us - 1;
        bool stepped = false;
        {
            const PinWriteBatch batch;
            for (int a = 0; a < AxisCount; ++a) {
                TimedAxis& axis = axes[a];
                if (elapsed_us - axis.lastFire_us >= axis.interval_us) {
                    if (axis.remaining > 0) {
                        stepAxis(static_cast<Axis>(a), axis.dir, TimedPause_us);
                        --axis.remaining;
                        stepped = true;
                    }
                    axis.lastFire_us += axis.interval_us;
                }
            }
        }
        // A pass held up between its own steps (the machine took the CPU
        // after the reading) made its last steps late: the clock moves on
        // by as much, so the next step of those axes keeps its interval.
        if (stepped) {
            const std::uint64_t after_us = clock.elapsed(hw::passClock_us());
            if (after_us > phase_us + warp.lateBound(slot_us)) {
                const std::uint64_t late_us = after_us - phase_us;
                if (timing.late.count < LateShiftsKept) {
                    // From the next slot on (this pass's own steps were made).
                    timing.shifts[timing.late.count] = LateShift{phase_us + 1, late_us};
                }
                timing.late.note(late_us);
                clock.shift(late_us);
            }
        }
    }
    return Outcome::Done;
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
                 late.count == 1 ? "" : "es",
                 static_cast<unsigned long long>(rig().moveStepPeriod_us / LatePassDivisor),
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

Outcome runSettlePhase(const MoveTargets& t) {
    for (int a = 0; a < AxisCount; ++a) {
        const Axis axis = static_cast<Axis>(a);
        const AxisRow& row = Axes[a];
        for (int dir : {+1, -1}) {
            while (dir > 0 ? t.target[a] > axisPosition(axis) : t.target[a] < axisPosition(axis)) {
                hw::waitWhileHeld();
                if (hw::commandCutShort()) return Outcome::Stopped;
                stepAxis(axis, dir, row.settlePause_us);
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
// plans in segmentPlans and the steps of their longest axes in total.
int planStraightLine(const Pose& target, std::int64_t& totalSteps) {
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
    totalSteps = 0;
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
        totalSteps += segmentPlans[i].maxSteps;
    }
    return n;
}

}  // namespace

Outcome MoveToCoordinates(const Pose& target) {
    const MoveTargets targets = computeMoveTargets(target);
    lastTiming.late = LatePasses{};
    Outcome outcome = Outcome::Done;
    if (!rig().straightLines) {
        MoveRamp ramp{moveRamp(targets.maxSteps), 0};
        const hw::RealTimeScope realTime;
        outcome = runTimedPhase(targets, ramp, 0, lastTiming);
        if (outcome == Outcome::Done) outcome = runSettlePhase(targets);
    } else {
        std::int64_t totalSteps = 0;
        const int segments = planStraightLine(target, totalSteps);
        MoveRamp ramp{moveRamp(totalSteps), 0};
        const hw::RealTimeScope realTime;
        double offsetSteps = 0;
        for (int i = 0; i < segments && outcome == Outcome::Done; ++i) {
            outcome = runTimedPhase(segmentPlans[i], ramp, offsetSteps, lastTiming);
            if (outcome == Outcome::Done) outcome = runSettlePhase(segmentPlans[i]);
            offsetSteps += static_cast<double>(segmentPlans[i].maxSteps);
        }
    }
    reportLatePasses(target, lastTiming.late);
    if (outcome == Outcome::Stopped) return Outcome::Stopped;
    currentX = target.x;
    currentY = target.y;
    currentZ = target.z;
    return Outcome::Done;
}
