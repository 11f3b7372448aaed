// Stretch compensation: the cable lengths commanded for a target, and the
// point commanded lengths hold the effector at, against a model of the
// cables that stretch under the static tensions.
#include "motion/stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "actuators/axes.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/kinematics.h"
#include "motion/tension.h"

namespace {

// The default rig carrying 2 kg on a stretchy cable (EA 3 kN, about 1 mm of
// braided polyester), 400 mm of it between each drum and its pulley: at home
// each cable stretches by about 6 mm.
Rig stretchyRig(bool compensate) {
    Rig r;
    r.effectorMass_kg = 2.0;
    r.cableStiffness_N = 3000.0;
    r.drumToAnchor_mm = {400.0, 400.0, 400.0};
    r.stretch = compensate;
    return r;
}

Point mm(const Point& steps, const Rig& r) {
    return Point{steps.x / r.stepsPerMm, steps.y / r.stepsPerMm, steps.z / r.stepsPerMm};
}

double distance_mm(const Point& a, const Point& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

std::string where(const Point& p) {
    return std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z);
}

// Where cables commanded to the given lengths (steps) hold the effector on
// the rig as built: each winch has paid out its count less the home length
// from the cable's unstretched length at home (the home lengths set with
// the effector hanging there), and the cables stretch under the tensions
// where they meet. In mm.
Point reached_mm(const Rig& r, const double (&lengths_steps)[3]) {
    const std::array<Point, CableCount> anchors_steps = anchorPositions(r);
    const std::array<Point, CableCount> anchors = {mm(anchors_steps[0], r), mm(anchors_steps[1], r),
                                                   mm(anchors_steps[2], r)};
    const UnstretchedLengths home =
        unstretchedLengths(anchors, Point{0, 0, 0}, rigLoad_N(r), rigStiffness(r));
    double paidOut_mm[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const double homeCount = cableLength(anchors_steps[i], 0.0, 0.0, 0.0);
        paidOut_mm[i] = home.length_mm[i] + (lengths_steps[i] - homeCount) / r.stepsPerMm;
    }
    return stretchedForwardKinematics(anchors, paidOut_mm, rigLoad_N(r), rigStiffness(r));
}

// Targets (mm) over the workspace: home, low under the centre, near a side,
// high near the anchor plane, off centre at two heights.
const Point Targets_mm[] = {{0, 0, 0},        {0, 0, -300},      {-250, 60, -100}, {0, 0, 200},
                            {150, -120, 120}, {-80, -200, -250}, {200, 150, 50}};

TEST(StretchCompensation, TheCommandedLengthsHoldTheEffectorAtTheTargetOnceStretched) {
    const Rig r = stretchyRig(true);
    ASSERT_TRUE(stretchCompensated(r));
    const std::array<Point, CableCount> anchors = anchorPositions(r);
    for (const Point& target_mm : Targets_mm) {
        SCOPED_TRACE(where(target_mm));
        const Point at{target_mm.x * r.stepsPerMm, target_mm.y * r.stepsPerMm,
                       target_mm.z * r.stepsPerMm};
        double commanded[3];
        targetCableLengths(anchors, at, commanded, r);
        // The geometric length less the difference of the stretch there and
        // at home, each from the cables' tensions in mm.
        const std::array<Point, CableCount> anchors_mm = {mm(anchors[0], r), mm(anchors[1], r),
                                                          mm(anchors[2], r)};
        const UnstretchedLengths home =
            unstretchedLengths(anchors_mm, Point{0, 0, 0}, rigLoad_N(r), rigStiffness(r));
        const UnstretchedLengths there =
            unstretchedLengths(anchors_mm, target_mm, rigLoad_N(r), rigStiffness(r));
        double geometric[3];
        for (std::size_t i = 0; i < 3; ++i) {
            geometric[i] = cableLength(anchors[i], at.x, at.y, at.z);
            const double difference_steps =
                (there.stretch_mm[i] - home.stretch_mm[i]) * r.stepsPerMm;
            EXPECT_NEAR(commanded[i],
                        cableDistance(anchors[i], at.x, at.y, at.z) - difference_steps, 1.0)
                << "cable " << i + 1;
            EXPECT_EQ(commanded[i], std::trunc(commanded[i])) << "whole steps, cable " << i + 1;
        }
        // Whole steps of 0.012 mm, a little more where the geometry
        // magnifies them.
        EXPECT_LT(distance_mm(reached_mm(r, commanded), target_mm), 0.03);
        // The status's position, from the commanded lengths.
        EXPECT_LT(distance_mm(mm(effectorAtCableLengths(anchors, commanded, r), r), target_mm),
                  0.03);
        const bool atHome = target_mm.x == 0 && target_mm.y == 0 && target_mm.z == 0;
        if (atHome) {
            // The home lengths are taken loaded: nothing to compensate there.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(commanded[i], geometric[i]);
        } else {
            // The geometric lengths miss by the difference of the stretch:
            // the fixture is one where the compensation matters.
            EXPECT_GT(distance_mm(reached_mm(r, geometric), target_mm), 0.5);
        }
    }
}

TEST(StretchCompensation, NothingChangesUnlessCompensatedWithAWeightAndAStiffness) {
    Rig noMass = stretchyRig(true);
    noMass.effectorMass_kg = 0.0;
    Rig stiff = stretchyRig(true);
    stiff.cableStiffness_N = 0.0;
    struct Case {
        const char* what;
        Rig rig;
    };
    const Case cases[] = {{"the default rig", Rig{}},
                          {"stretch off", stretchyRig(false)},
                          {"no mass", noMass},
                          {"stiff cables", stiff}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(stretchCompensated(c.rig));
        const std::array<Point, CableCount> anchors = anchorPositions(c.rig);
        for (const Point& target_mm : Targets_mm) {
            SCOPED_TRACE(where(target_mm));
            const Point at{target_mm.x * c.rig.stepsPerMm + 0.37,
                           target_mm.y * c.rig.stepsPerMm - 0.21, target_mm.z * c.rig.stepsPerMm};
            double lengths[3];
            targetCableLengths(anchors, at, lengths, c.rig);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(lengths[i], cableLength(anchors[i], at.x, at.y, at.z));
            }
            const Point plain = forwardKinematics(anchors, lengths);
            const Point back = effectorAtCableLengths(anchors, lengths, c.rig);
            EXPECT_EQ(back.x, plain.x);
            EXPECT_EQ(back.y, plain.y);
            EXPECT_EQ(back.z, plain.z);
        }
    }
}

// The plan of a move commands the compensated lengths: with the rig in
// effect compensating, its cable targets are targetCableLengths', and the
// compensation is the difference of the stretch, so a cable under more
// tension than at home is commanded shorter than its distance.
TEST(StretchCompensation, APlanCommandsTheCompensatedLengths) {
    const Rig r = stretchyRig(true);
    installRig(r);
    const std::array<Point, CableCount> anchors = anchorPositions(r);
    const double standing[AxisCount] = {};
    // 200 mm up under the centre every cable carries more than at home.
    const std::int32_t up = static_cast<std::int32_t>(std::lround(200.0 * r.stepsPerMm));
    const MoveTargets t = planMove(Pose{0, 0, up, {90, 90, 90}}, anchors, standing);
    const Point at{0.0, 0.0, static_cast<double>(up)};
    double expected[3];
    targetCableLengths(anchors, at, expected, r);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.target[Cable1 + i], expected[i]);
        EXPECT_LT(t.target[Cable1 + i] + 50.0,
                  cableLength(anchors[static_cast<std::size_t>(i)], at.x, at.y, at.z))
            << "cable " << i + 1 << ": commanded shorter than its distance";
    }
    installRig(Rig{});
}

}  // namespace
