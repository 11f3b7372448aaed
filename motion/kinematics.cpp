#include "motion/kinematics.h"

#include <cmath>

#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"

namespace {

// Beyond this a double cannot be converted to int64 without undefined
// behaviour; no reachable delta comes near it (cable distances stay below
// 2^33 steps), so saturating here changes no real move.
constexpr double Int64Limit = 9.2e18;

}  // namespace

double tiltTarget(std::int32_t coord_steps, std::int32_t z_steps) {
    const Rig& r = rig();
    const double h = r.stepsPerMm * r.tiltReferenceHeight_mm - static_cast<double>(z_steps);
    return std::round(std::atan(static_cast<double>(coord_steps) / h) * DegreesPerHalfTurn /
                      ShortPi * r.tiltStepsPerDegree);
}

std::int32_t clampServo(std::int32_t angle_deg) {
    if (angle_deg > rig().servoMax_deg) angle_deg = rig().servoMax_deg;
    if (angle_deg < rig().servoMin_deg) angle_deg = rig().servoMin_deg;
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
        const AxisRow& row = Axes[a];
        switch (row.kind) {
            case AxisKind::Winch:
                t.target[a] = cableLength(anchors[row.index], pose.x, pose.y, pose.z);
                break;
            case AxisKind::Tilt:
                t.target[a] =
                    tiltTarget(row.tiltFollows == TiltFollows::Y ? pose.y : pose.x, pose.z);
                break;
            case AxisKind::Servo:
                t.target[a] = clampServo(pose.servo[row.index]);
                break;
        }
        // The first axis sets maxSteps; a later one replaces it only when
        // strictly greater.
        t.delta[a] = stepDelta(t.target[a], current[a]);
        const std::int64_t steps = magnitude(t.delta[a]);
        if (steps > t.maxSteps) t.maxSteps = steps;
    }
    return t;
}

namespace {

Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
Point plus(const Point& a, const Point& b) {
    return Point{a.x + b.x, a.y + b.y, a.z + b.z};
}
Point times(double k, const Point& a) {
    return Point{k * a.x, k * a.y, k * a.z};
}
double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Point cross(const Point& a, const Point& b) {
    return Point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Point unit(const Point& a) {
    return times(1.0 / std::sqrt(dot(a, a)), a);
}

}  // namespace

Point forwardKinematics(const std::array<Point, 3>& anchors, const double (&lengths)[3]) {
    // Trilateration in a frame with anchor 0 at its origin, anchor 1 on its
    // x axis and anchor 2 in its x-y plane.
    const Point& p0 = anchors[0];
    const Point to1 = minus(anchors[1], p0);
    const Point to2 = minus(anchors[2], p0);
    const double d = std::sqrt(dot(to1, to1));
    const Point ex = unit(to1);
    const double i = dot(ex, to2);
    const Point ey = unit(minus(to2, times(i, ex)));
    Point ez = cross(ex, ey);
    // The effector hangs below the anchors: ez must point down.
    if (ez.z > 0) ez = times(-1.0, ez);
    const double j = dot(ey, to2);
    const double r0 = lengths[0] * lengths[0];
    const double r1 = lengths[1] * lengths[1];
    const double r2 = lengths[2] * lengths[2];
    const double x = (r0 - r1 + d * d) / (2.0 * d);
    const double y = (r0 - r2 + i * i + j * j) / (2.0 * j) - (i / j) * x;
    const double zz = r0 - x * x - y * y;
    const double z = zz > 0.0 ? std::sqrt(zz) : 0.0;
    return plus(p0, plus(times(x, ex), plus(times(y, ey), times(z, ez))));
}
