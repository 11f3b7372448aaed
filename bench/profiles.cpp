#include "profiles.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/ramp.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "motion/kinematics.h"
#include "motion/move.h"
#include "motion/position.h"
#include "moves.h"
#include "probe.h"
#include "support/line_distance.h"

namespace bench {

const char* const ProfileLabels[ProfileCount] = {
    "ramp, densest", "ramp, diagonal", "plain, example points", "straight, example points",
    "straight + ramp, example points"};

namespace {

constexpr double NsPerUs = 1000.0;
// Two stored points of docs/example.rig at the same height.
const Pose Left{-8230, 6584, -4115, {45, 90, 150}};
const Pose Right{9876, -4938, -4115, {135, 60, 150}};

void useRig(bool ramp, bool straight) {
    Rig r;
    r.rampOn = ramp;
    r.straightLines = straight;
    installRig(r);
}

// The machine standing at p (its planned lengths, tilts and servos) without
// a move.
void standAt(const Pose& p) {
    rehomeAtOrigin();
    double current[AxisCount];
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
    const MoveTargets t = planMove(p, Anchors, current);
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Servo) {
            *Axes[a].angle = static_cast<std::int32_t>(t.target[a]);
        } else {
            setAxisPosition(static_cast<Axis>(a), t.target[a]);
        }
    }
    currentX = p.x;
    currentY = p.y;
    currentZ = p.z;
}

struct Recorded {
    std::vector<std::uint64_t> times[AxisCount];
    std::uint64_t start_ns = 0, end_ns = 0, cpu_ns = 0;
};

// Runs the product's move to target with the probe recording, and collects
// the start of every step by axis.
Recorded record(const Pose& target, std::uint64_t nominal_us) {
    Recorded r;
    armMove(nominal_us, 0, false);
    probe.product = true;
    const std::uint64_t cpu0 = threadCpu_ns();
    MoveToCoordinates(target);
    r.cpu_ns = threadCpu_ns() - cpu0;
    r.end_ns = now_ns();
    disarm();
    r.start_ns = probe.start_ns;
    for (std::size_t i = 0; i < probe.eventCount; ++i) {
        const EdgeEvent& e = events[i];
        for (int a = 0; a < AxisCount; ++a) {
            const AxisRow& row = Axes[a];
            const auto call = static_cast<sim::Call>(e.call);
            const bool step = (row.kind == AxisKind::Winch && call == sim::Call::digitalWrite &&
                               e.a == row.pins[1] && e.b == hw::High) ||
                              (row.kind == AxisKind::Tilt && call == sim::Call::digitalWrite &&
                               e.a == row.pins[0]) ||
                              (row.kind == AxisKind::Servo && call == sim::Call::gpioServo &&
                               e.a == row.servoLine);
            if (step) r.times[a].push_back(e.t_ns);
        }
    }
    return r;
}

void rampMove(MoveKind kind, int size, ProfileAccum& acc) {
    useRig(true, false);
    const Pose target = prepare(kind, 0, size);
    double current[AxisCount];
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
    const MoveTargets plan = planMove(target, Anchors, current);
    const Ramp ramp = planRamp(
        RampSetting{true, rig().rampStartRate_steps_per_s, rig().rampAcceleration_steps_per_s2},
        plan.maxSteps, 1e6 / static_cast<double>(MoveStepPeriod_us));
    const std::uint64_t nominal = MoveStepPeriod_us * static_cast<std::uint64_t>(plan.maxSteps);
    const Recorded r = record(target, nominal);
    const MoveTiming& mt = lastMoveTiming();
    acc.late += mt.late.count;
    const std::size_t kept = mt.late.count < LateShiftsKept ? mt.late.count : LateShiftsKept;
    auto shiftBefore_us = [&](double at_us) {
        double sum = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            if (static_cast<double>(mt.shifts[i].slot_us) <= at_us) {
                sum += static_cast<double>(mt.shifts[i].by_us);
            }
        }
        return sum;
    };
    for (int a = 0; a < AxisCount; ++a) {
        const auto count = static_cast<std::uint64_t>(std::llabs(plan.delta[a]));
        if (r.times[a].size() != count) ++acc.mismatches;
        if (count == 0) continue;
        const std::uint64_t interval = nominal / count;
        double previous = 0;
        for (std::size_t k = 0; k < r.times[a].size(); ++k) {
            const double plain_steps =
                static_cast<double>((k + 1) * interval) / static_cast<double>(MoveStepPeriod_us);
            const double planned_us = rampTime_s(ramp, plain_steps) * 1e6;
            const double at_us = static_cast<double>(r.times[a][k] - r.start_ns) / NsPerUs -
                                 shiftBefore_us(planned_us);
            acc.slotError_us.push_back(at_us - planned_us);
            if (k > 0) {
                const double plannedPrev_us =
                    rampTime_s(ramp, static_cast<double>(k * interval) /
                                         static_cast<double>(MoveStepPeriod_us)) *
                    1e6;
                acc.intervalError_us.push_back(
                    std::fabs((at_us - previous) - (planned_us - plannedPrev_us)));
            }
            previous = at_us;
        }
    }
    acc.durationRatioSum += static_cast<double>(r.end_ns - r.start_ns) / NsPerUs /
                            (ramp.total_s * 1e6 + static_cast<double>(mt.late.total_us));
    acc.cpu_ns += static_cast<double>(r.cpu_ns);
    acc.wall_ns += static_cast<double>(r.end_ns - r.start_ns);
    ++acc.moves;
}

// A smoke run goes a tenth of the way.
Pose destination(int size) {
    if (size == 0) return Right;
    Pose p = Right;
    p.x = Left.x + (Right.x - Left.x) / 10;
    p.y = Left.y + (Right.y - Left.y) / 10;
    return p;
}

void straightMove(bool straight, bool ramp, int size, ProfileAccum& acc) {
    useRig(ramp, straight);
    standAt(Left);
    double lengths[3] = {length1, length2, length3};
    const Pose to = destination(size);
    const Recorded r = record(to, 0);
    // The effector after every winch step, from the lengths the steps made:
    // each winch's direction pin says which way its step went.
    int shortening[3] = {0, 0, 0};
    const Point a{static_cast<double>(Left.x), static_cast<double>(Left.y),
                  static_cast<double>(Left.z)};
    const Point b{static_cast<double>(to.x), static_cast<double>(to.y), static_cast<double>(to.z)};
    for (std::size_t i = 0; i < probe.eventCount; ++i) {
        const EdgeEvent& e = events[i];
        if (static_cast<sim::Call>(e.call) != sim::Call::digitalWrite) continue;
        for (int w = 0; w < 3; ++w) {
            const AxisRow& row = Axes[w];
            if (e.a == row.pins[0]) shortening[w] = e.b;
            if (e.a == row.pins[1] && e.b == hw::High) {
                lengths[w] += shortening[w] != 0 ? -1.0 : 1.0;
                const double d =
                    linetest::distanceFromLine(forwardKinematics(Anchors, lengths), a, b) /
                    rig().stepsPerMm;
                if (d > acc.deviationMax_mm) acc.deviationMax_mm = d;
            }
        }
    }
    acc.cpu_ns += static_cast<double>(r.cpu_ns);
    acc.wall_ns += static_cast<double>(r.end_ns - r.start_ns);
    acc.late += lastMoveTiming().late.count;
    ++acc.moves;
}

}  // namespace

void runProfiles(ProfileAccum (&acc)[ProfileCount], int size) {
    rampMove(Densest, size, acc[RampDensest]);
    rampMove(DiagonalMove, size, acc[RampDiagonal]);
    straightMove(false, false, size, acc[StraightPlain]);
    straightMove(true, false, size, acc[Straight]);
    straightMove(true, true, size, acc[StraightRamp]);
    useRig(false, false);
}

}  // namespace bench
