#include "motion/kinematics.h"

#include <algorithm>
#include <cmath>

#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"
#include "motion/stretch.h"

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

MoveTargets planMove(const Pose& pose, const std::array<Point, CableCount>& anchors,
                     const double (&current)[AxisCount]) {
    MoveTargets t{};
    double cables[CableCount];
    targetCableLengths(anchors,
                       Point{static_cast<double>(pose.x), static_cast<double>(pose.y),
                             static_cast<double>(pose.z)},
                       cables);
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        switch (row.kind) {
            case AxisKind::Winch:
                t.target[a] = cables[row.index];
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

namespace {

// Trilateration in a frame with anchor 0 at its origin, anchor 1 on its x
// axis and anchor 2 in its x-y plane; the frame computed once.
struct Trilateration {
    Point p0, ex, ey, ez;
    double d, i, j;

    // Three spheres meet in two points at most: the solve holds for three
    // cables; more would make it a least-squares fit.
    static_assert(CableCount == 3, "trilateration of exactly three cable lengths");

    explicit Trilateration(const std::array<Point, CableCount>& anchors) : p0(anchors[0]) {
        const Point to1 = minus(anchors[1], p0);
        const Point to2 = minus(anchors[2], p0);
        d = std::sqrt(dot(to1, to1));
        ex = unit(to1);
        i = dot(ex, to2);
        ey = unit(minus(to2, times(i, ex)));
        ez = cross(ex, ey);
        // The effector hangs below the anchors: ez must point down.
        if (ez.z > 0) ez = times(-1.0, ez);
        j = dot(ey, to2);
    }

    Point at(const double (&lengths)[CableCount]) const {
        const double r0 = lengths[0] * lengths[0];
        const double r1 = lengths[1] * lengths[1];
        const double r2 = lengths[2] * lengths[2];
        const double x = (r0 - r1 + d * d) / (2.0 * d);
        const double y = (r0 - r2 + i * i + j * j) / (2.0 * j) - (i / j) * x;
        const double zz = r0 - x * x - y * y;
        const double z = zz > 0.0 ? std::sqrt(zz) : 0.0;
        return plus(p0, plus(times(x, ex), plus(times(y, ey), times(z, ez))));
    }
};

}  // namespace

Point forwardKinematics(const std::array<Point, CableCount>& anchors,
                        const double (&lengths)[CableCount]) {
    return Trilateration(anchors).at(lengths);
}

namespace {

// Distance of p from the line through a and b (from a when they coincide).
double distanceFromLine(const Point& p, const Point& a, const Point& b) {
    const Point ab = minus(b, a);
    const Point ap = minus(p, a);
    const double length2 = dot(ab, ab);
    if (length2 == 0.0) return std::sqrt(dot(ap, ap));
    const Point off = minus(ap, times(dot(ap, ab) / length2, ab));
    return std::sqrt(dot(off, off));
}

}  // namespace

double proportionalPathDeviation(const std::array<Point, CableCount>& anchors, const Point& a,
                                 const Point& b) {
    double from[CableCount];
    double to[CableCount];
    for (std::size_t i = 0; i < CableCount; ++i) {
        from[i] = cableLength(anchors[i], a.x, a.y, a.z);
        to[i] = cableLength(anchors[i], b.x, b.y, b.z);
    }
    double largest = 0.0;
    for (int k = 1; k < StraightLineSamples; ++k) {
        const double f = static_cast<double>(k) / StraightLineSamples;
        double lengths[CableCount];
        for (std::size_t i = 0; i < CableCount; ++i) lengths[i] = from[i] + f * (to[i] - from[i]);
        const double d = distanceFromLine(forwardKinematics(anchors, lengths), a, b);
        if (d > largest) largest = d;
    }
    return largest;
}

int straightLineSegments(const std::array<Point, CableCount>& anchors, const Point& a,
                         const Point& b, double tolerance, int maxSegments) {
    if (maxSegments < 1) return 1;
    // The deviation shrinks with the square of a segment's length: start
    // from that estimate, then check every segment and add one until all fit.
    const double whole = proportionalPathDeviation(anchors, a, b);
    if (!(whole > tolerance) || !(tolerance > 0.0)) return 1;
    int n = static_cast<int>(std::ceil(std::sqrt(whole / tolerance)));
    for (; n < maxSegments; ++n) {
        bool fits = true;
        for (int i = 0; fits && i < n; ++i) {
            const double f0 = static_cast<double>(i) / n;
            const double f1 = static_cast<double>(i + 1) / n;
            const Point p0 = plus(a, times(f0, minus(b, a)));
            const Point p1 = plus(a, times(f1, minus(b, a)));
            fits = !(proportionalPathDeviation(anchors, p0, p1) > tolerance);
        }
        if (fits) return n;
    }
    return maxSegments;
}

double wholeStepDeviation(const std::array<Point, CableCount>& anchors,
                          const double (&from)[CableCount],
                          const std::int64_t (*deltas)[CableCount], int segments, const Point& a,
                          const Point& b) {
    const Trilateration frame(anchors);
    const bool stretched = stretchCompensated();
    // Where the cables hold the effector. Compensated, a cable's count is
    // its distance less its compensation: the distances are the counts plus
    // the compensation at the point the counts alone give, trilaterated, and
    // again from there until the point settles where the cables meet. Each pass leaves the error
    // times how much a step of compensation moves the point: a few hundredths
    // over most of the workspace (two or three passes), but a fifth and more
    // near the anchor plane, where a millimetre of cable moves the effector
    // by several; there, past the passes, the exact inverse
    // (effectorAtCableLengths, a Newton solve that would cost several times
    // as much at every step of a long line) answers instead.
    constexpr int Passes = 6;
    constexpr double Settled_steps = 0.01;
    auto position = [&](const double(&l)[CableCount]) {
        Point at = frame.at(l);
        if (!stretched) return at;
        for (int pass = 0; pass < Passes; ++pass) {
            double compensation[CableCount];
            cableStretchCompensation_steps(anchors, at, compensation);
            double distances[CableCount];
            for (std::size_t i = 0; i < CableCount; ++i) distances[i] = l[i] + compensation[i];
            const Point next = frame.at(distances);
            const Point moved = minus(next, at);
            at = next;
            // Settled, and where the cables meet: lengths that no point
            // meets (near or above the anchor plane, where no tension holds
            // the load and the compensation is flat) trilaterate to a point
            // at other distances.
            bool met = true;
            for (std::size_t i = 0; i < CableCount; ++i) {
                const double off = cableDistance(anchors[i], at.x, at.y, at.z) - distances[i];
                met = met && std::fabs(off) < Settled_steps;
            }
            if (met && dot(moved, moved) < Settled_steps * Settled_steps) return at;
        }
        return effectorAtCableLengths(anchors, l);
    };
    double lengths[CableCount];
    std::copy(from, from + CableCount, lengths);
    double largest = distanceFromLine(position(lengths), a, b);
    auto look = [&](const double(&l)[CableCount]) {
        const double d = distanceFromLine(position(l), a, b);
        if (d > largest) largest = d;
    };
    for (int s = 0; s < segments; ++s) {
        std::int64_t n[CableCount];
        std::int64_t made[CableCount] = {};
        double dir[CableCount];
        std::int64_t longest = 0;
        for (std::size_t c = 0; c < CableCount; ++c) {
            n[c] = magnitude(deltas[s][c]);
            dir[c] = deltas[s][c] < 0 ? -1.0 : 1.0;
            if (n[c] > longest) longest = n[c];
        }
        if (longest == 0) continue;
        const double tie = StraightLineTie_steps / static_cast<double>(longest);
        for (;;) {
            // The next step in proportion, and with it every other cable's
            // next that follows within the tie of the one before.
            unsigned group = 0;
            double reach = -1.0;
            for (;;) {
                std::size_t earliest = CableCount;  // none
                double at = 2.0;
                for (std::size_t c = 0; c < CableCount; ++c) {
                    if (made[c] == n[c] || (group & (1u << c)) != 0) continue;
                    const double f = static_cast<double>(made[c] + 1) / static_cast<double>(n[c]);
                    if (f < at) {
                        at = f;
                        earliest = c;
                    }
                }
                if (earliest == CableCount || (group != 0 && at > reach + tie)) break;
                group |= 1u << earliest;
                reach = at;
            }
            if (group == 0) break;
            // Every order of them: every part of the group made first.
            for (unsigned part = 1; part <= group; ++part) {
                if ((part & ~group) != 0) continue;
                double l[CableCount];
                for (std::size_t c = 0; c < CableCount; ++c) {
                    l[c] = lengths[c];
                    if ((part & (1u << c)) != 0) l[c] += dir[c];
                }
                look(l);
            }
            for (std::size_t c = 0; c < CableCount; ++c) {
                if ((group & (1u << c)) == 0) continue;
                lengths[c] += dir[c];
                ++made[c];
            }
        }
    }
    return largest;
}
