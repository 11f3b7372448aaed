// Straight-line moves on the simulator's virtual clock: the effector's path,
// rebuilt from the cable lengths after every step, against the line.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/kinematics.h"
#include "motion/stretch.h"
#include "rig_fixture.h"
#include "support/line_distance.h"

namespace {

using linetest::distanceFromLine;
using rigtest::RigTest;

// Two stored points of docs/example.rig at the same height.
const Pose Left{-8230, 6584, -4115, {45, 90, 150}};
const Pose Right{9876, -4938, -4115, {135, 60, 150}};

Point pointOf(const Pose& p) {
    return Point{static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
}

class StraightLine : public RigTest {
  protected:
    void TearDown() override {
        RigTest::TearDown();
        installRig(Rig{});
    }
    void useRig(bool straight, bool ramp) {
        Rig r;
        r.straightLines = straight;
        r.rampOn = ramp;
        installRig(r);
        rigtest::resetMachine();
    }

    struct Run {
        double deviation_mm = 0;       // largest distance of the path from the line
        std::uint64_t longestGap = 0;  // between two consecutive winch steps (us)
        double end[AxisCount] = {};
    };

    // From Left to Right, the path after every winch step.
    Run run() {
        captureOutput([] { MoveToCoordinates(Left); });
        clearRecord();
        captureOutput([] { MoveToCoordinates(Right); });
        Run r;
        std::uint64_t previous = 0;
        bool first = true;
        for (const auto& c : calls) {
            const bool step = c.event.call == sim::Call::digitalWrite && c.event.b == 1 &&
                              (c.event.a == 25 || c.event.a == 21 || c.event.a == 23);
            if (!step) continue;
            const double lengths[3] = {c.length[0], c.length[1], c.length[2]};
            const Point at = forwardKinematics(Anchors, lengths);
            const double d = distanceFromLine(at, pointOf(Left), pointOf(Right)) / StepsPermm;
            if (d > r.deviation_mm) r.deviation_mm = d;
            if (!first && c.event.t_us - previous > r.longestGap) {
                r.longestGap = c.event.t_us - previous;
            }
            previous = c.event.t_us;
            first = false;
        }
        for (int a = 0; a < AxisCount; ++a) r.end[a] = axisPosition(static_cast<Axis>(a));
        return r;
    }
};

TEST_F(StraightLine, StaysWithinTheToleranceAndEndsWhereThePlainMoveEnds) {
    useRig(false, false);
    const Run plain = run();
    EXPECT_GT(plain.deviation_mm, 10.0) << "cables in proportion bend the path";
    struct Case {
        const char* what;
        bool ramp;
    };
    for (const Case c : {Case{"constant rate", false}, Case{"with the ramp", true}}) {
        SCOPED_TRACE(c.what);
        useRig(true, c.ramp);
        const Run straight = run();
        // Within the tolerance at every step: the segments are planned with
        // room for the grain of whole steps.
        EXPECT_LE(straight.deviation_mm, StraightLineTolerance_mm);
        for (int a = 0; a < AxisCount; ++a) {
            EXPECT_EQ(straight.end[a], plain.end[a]) << "axis " << a;
        }
        EXPECT_EQ(currentX, Right.x);
        EXPECT_EQ(currentY, Right.y);
        EXPECT_EQ(currentZ, Right.z);
        // No stop between the segments: no gap between winch steps longer
        // than a step at the start rate (or the 500 us slot without a ramp)
        // plus one slot of a segment's slower winch.
        const double slowest_us = c.ramp ? 1e6 / RampStartRate_steps_per_s : 500.0;
        EXPECT_LT(static_cast<double>(straight.longestGap), 2 * slowest_us);
    }
}

// The tolerance is a promise about every position the effector takes: after
// every step of a 3-D diagonal, within it of the line between the
// whole-step points the move started and ended at (what the dry run
// measures), the grain of whole steps included.
TEST_F(StraightLine, HoldsTheToleranceAtEveryWholeStep) {
    struct Case {
        Pose from, to;
    };
    const Case cases[] = {
        {{-2552, 5623, -308, {90, 90, 90}}, {-11360, -1378, 7788, {90, 90, 90}}},
        {{8570, -9830, 373, {90, 90, 90}}, {-10403, -9619, 7176, {90, 90, 90}}},
        {{-9107, 8535, 7793, {90, 90, 90}}, {9931, -3739, 7505, {90, 90, 90}}},
    };
    useRig(true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.to.x) + ", " + std::to_string(c.to.y) + ", " +
                     std::to_string(c.to.z));
        rigtest::resetMachine();
        captureOutput([&] { MoveToCoordinates(c.from); });
        const double start[3] = {length1, length2, length3};
        clearRecord();
        captureOutput([&] { MoveToCoordinates(c.to); });
        const double end[3] = {length1, length2, length3};
        const Point a = forwardKinematics(Anchors, start);
        const Point b = forwardKinematics(Anchors, end);
        double largest_mm = 0;
        std::size_t steps = 0;
        for (const auto& r : calls) {
            const bool step = r.event.call == sim::Call::digitalWrite && r.event.b == 1 &&
                              (r.event.a == 25 || r.event.a == 21 || r.event.a == 23);
            if (!step) continue;
            ++steps;
            const double lengths[3] = {r.length[0], r.length[1], r.length[2]};
            const double d = distanceFromLine(forwardKinematics(Anchors, lengths), a, b);
            largest_mm = std::fmax(largest_mm, d / StepsPermm);
        }
        EXPECT_GT(steps, 10000u);
        EXPECT_LE(largest_mm, StraightLineTolerance_mm);
    }
}

// With the stretch compensated the cables' counts are not the distances:
// the path is where the stretched cables hold the effector, and it must keep
// to the tolerance of the line between the points the move starts and ends
// at, as found through the stretch, with no complaint that it cannot: across
// the workspace at one height, and high up near the anchor plane, where a
// step of cable moves the effector by several.
TEST_F(StraightLine, HoldsTheToleranceWithTheStretchCompensated) {
    auto steps = [](double x_mm, double y_mm, double z_mm) {
        return Pose{static_cast<std::int32_t>(std::lround(x_mm * StepsPermm)),
                    static_cast<std::int32_t>(std::lround(y_mm * StepsPermm)),
                    static_cast<std::int32_t>(std::lround(z_mm * StepsPermm)),
                    {90, 90, 90}};
    };
    struct Case {
        const char* what;
        Pose from, to;
    };
    const Case cases[] = {{"across at one height", Left, Right},
                          {"near the anchor plane", steps(-60, 20, 180), steps(40, -30, 195)}};
    Rig r;
    r.straightLines = true;
    r.effectorMass_kg = 2.0;
    r.cableStiffness_N = 3000.0;
    r.drumToAnchor_mm = {400.0, 400.0, 400.0};
    r.stretch = true;
    installRig(r);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigtest::resetMachine();
        captureOutput([&] { MoveToCoordinates(c.from); });
        const double start[3] = {length1, length2, length3};
        clearRecord();
        ::testing::internal::CaptureStderr();
        captureOutput([&] { MoveToCoordinates(c.to); });
        const std::string complaints = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(complaints, "");
        const double end[3] = {length1, length2, length3};
        const Point a = effectorAtCableLengths(Anchors, start);
        const Point b = effectorAtCableLengths(Anchors, end);
        double largest_mm = 0;
        for (const auto& call : calls) {
            const bool step = call.event.call == sim::Call::digitalWrite && call.event.b == 1 &&
                              (call.event.a == 25 || call.event.a == 21 || call.event.a == 23);
            if (!step) continue;
            const double lengths[3] = {call.length[0], call.length[1], call.length[2]};
            const double d = distanceFromLine(effectorAtCableLengths(Anchors, lengths), a, b);
            largest_mm = std::fmax(largest_mm, d / StepsPermm);
        }
        EXPECT_LE(largest_mm, StraightLineTolerance_mm);
        double expected[3];
        targetCableLengths(Anchors, pointOf(c.to), expected);
        EXPECT_EQ(length1, expected[0]);
        EXPECT_EQ(length2, expected[1]);
        EXPECT_EQ(length3, expected[2]);
    }
}

TEST(StraightLineSegments, AreAsFewAsTheToleranceAllows) {
    Rig r;
    installRig(r);
    rigtest::resetMachine();
    const double tolerance = StraightLineTolerance_mm * StepsPermm;
    const int n = straightLineSegments(Anchors, pointOf(Left), pointOf(Right), tolerance,
                                       StraightSegmentsMax);
    ASSERT_GT(n, 1);
    ASSERT_LT(n, StraightSegmentsMax);
    // n segments fit, n - 1 do not.
    auto fits = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const double f0 = static_cast<double>(i) / count;
            const double f1 = static_cast<double>(i + 1) / count;
            const Point a = pointOf(Left);
            const Point b = pointOf(Right);
            const Point p0{a.x + f0 * (b.x - a.x), a.y + f0 * (b.y - a.y), a.z + f0 * (b.z - a.z)};
            const Point p1{a.x + f1 * (b.x - a.x), a.y + f1 * (b.y - a.y), a.z + f1 * (b.z - a.z)};
            if (proportionalPathDeviation(Anchors, p0, p1) > tolerance) return false;
        }
        return true;
    };
    EXPECT_TRUE(fits(n));
    EXPECT_FALSE(fits(n - 1));
    EXPECT_EQ(straightLineSegments(Anchors, pointOf(Left), pointOf(Left), tolerance, 10), 1);
}

}  // namespace
