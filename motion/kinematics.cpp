#include "motion/kinematics.h"

#include <cmath>

#include "common/config.h"
#include "common/numeric.h"

namespace {

// Beyond this a double cannot be converted to int64 without undefined
// behaviour; no reachable delta comes near it (cable distances stay below
// 2^33 steps), so saturating here changes no real move.
constexpr double Int64Limit = 9.2e18;

}  // namespace

double tiltTarget(std::int32_t coord_steps, std::int32_t z_steps) {
    const double h = StepsPermm * TiltReferenceHeight_mm - static_cast<double>(z_steps);
    return std::round(std::atan(static_cast<double>(coord_steps) / h) * DegreesPerHalfTurn /
                      ShortPi * TiltStepsPerDegree);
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

MoveTargets planMove(const Pose& pose, const std::array<Point, 3>& anchors,
                     const double (&current)[AxisCount]) {
    MoveTargets t{};
    for (int a = 0; a < AxisCount; ++a) {
        const AxisSpec& spec = Axes[a];
        switch (spec.kind) {
            case AxisKind::Winch:
                t.target[a] = cableLength(anchors[spec.index], pose.x, pose.y, pose.z);
                break;
            case AxisKind::Tilt:
                t.target[a] =
                    tiltTarget(spec.tiltFollows == TiltFollows::Y ? pose.y : pose.x, pose.z);
                break;
            case AxisKind::Servo:
                t.target[a] = clampServo(pose.servo[spec.index]);
                break;
        }
        // The first axis sets maxSteps; a later one replaces it only when
        // strictly greater.
        const std::int64_t steps = magnitude(stepDelta(t.target[a], current[a]));
        if (steps > t.maxSteps) t.maxSteps = steps;
    }
    return t;
}
