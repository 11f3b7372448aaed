#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "actuators/actuators.h"
#include "controller/machine.h"
#include "motion/motion.h"

namespace {

// Beyond this a double cannot be converted to int64 without undefined
// behaviour; no reachable delta comes near it (cable distances stay below
// 2^33 steps), so saturating here changes no real move.
constexpr double Int64Limit = 9.2e18;

std::int64_t absolute(std::int64_t v) {
    return v < 0 ? -v : v;
}

}  // namespace

double tiltTarget(std::int32_t coord_steps, std::int32_t z_steps) {
    const double h = StepsPermm * TiltReferenceHeight_mm - static_cast<double>(z_steps);
    return std::round(std::atan(static_cast<double>(coord_steps) / h) * DegreesPerHalfTurn /
                      ShortPi * TiltStepsPerDegree);
}

double cableTarget(double anchorX, double anchorY, double anchorZ, std::int32_t x, std::int32_t y,
                   std::int32_t z) {
    const double dx = anchorX - static_cast<double>(x);
    const double dy = anchorY - static_cast<double>(y);
    const double dz = anchorZ - static_cast<double>(z);
    return std::trunc(std::sqrt((std::pow(dx, 2) + std::pow(dy, 2)) + std::pow(dz, 2)));
}

std::int32_t clampServo(std::int32_t angle_deg) {
    if (angle_deg > ServoMax_deg) angle_deg = ServoMax_deg;
    if (angle_deg < ServoMin_deg) angle_deg = ServoMin_deg;
    return angle_deg;
}

std::int64_t stepDelta(double target, double current) {
    const double d = std::trunc(target - current);
    if (d >= Int64Limit) return static_cast<std::int64_t>(Int64Limit);
    if (d <= -Int64Limit) return -static_cast<std::int64_t>(Int64Limit);
    return static_cast<std::int64_t>(d);
}

void stepDeltas(const MoveTargets& t, std::int64_t (&deltas)[AxisCount]) {
    deltas[0] = stepDelta(t.length1New, length1);
    deltas[1] = stepDelta(t.length2New, length2);
    deltas[2] = stepDelta(t.length3New, length3);
    deltas[3] = stepDelta(t.AngleP1New, AngleP1);
    deltas[4] = stepDelta(t.AngleP2New, AngleP2);
    deltas[5] = static_cast<std::int64_t>(t.ServoNew3) - Servo3;
    deltas[6] = static_cast<std::int64_t>(t.ServoNew4) - Servo4;
    deltas[7] = static_cast<std::int64_t>(t.ServoNew5) - Servo5;
}

MoveTargets planMove(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                     std::int32_t s4, std::int32_t s5) {
    MoveTargets t{};
    t.ServoNew3 = clampServo(s3);
    t.ServoNew4 = clampServo(s4);
    t.ServoNew5 = clampServo(s5);
    t.AngleP1New = tiltTarget(y, z);
    t.AngleP2New = tiltTarget(x, z);
    t.length1New = cableTarget(M1X, M1Y, M1Z, x, y, z);
    t.length2New = cableTarget(M2X, M2Y, M2Z, x, y, z);
    t.length3New = cableTarget(M3X, M3Y, M3Z, x, y, z);

    std::int64_t deltas[AxisCount];
    stepDeltas(t, deltas);
    t.maxSteps = absolute(deltas[0]);
    for (int axis = 1; axis < AxisCount; ++axis) {
        if (absolute(deltas[axis]) > t.maxSteps) t.maxSteps = absolute(deltas[axis]);
    }
    return t;
}

MoveTargets computeMoveTargets(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5) {
    std::printf("Moving to X=%ld, Y=%ld, Z=%ld, Servo3=%d, Servo4=%d, Servo5=%d\n", long{x},
                long{y}, long{z}, s3, s4, s5);
    const MoveTargets t = planMove(x, y, z, s3, s4, s5);
    std::printf(
        "length1New - length1 = %lf, length2New - length2 = %lf, length3New - length3 = %lf\n",
        t.length1New - length1, t.length2New - length2, t.length3New - length3);
    return t;
}
