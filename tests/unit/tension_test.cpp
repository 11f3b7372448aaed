// The statics of the effector: the cables' tensions at a target and along a
// path, their limits, and the cables' stretch. Pure functions of the anchors.
#include "motion/tension.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motion/kinematics.h"

namespace {

// The default rig's anchors (mm) and its home, 340.93 mm below them.
constexpr double AnchorZ = 340.92795;
const std::array<Point, CableCount> Default = {Point{-447.5, 258.36425, AnchorZ},
                                               Point{0.0, -516.72849, AnchorZ},
                                               Point{447.5, 258.36425, AnchorZ}};
// An asymmetric triangle, its anchors at three heights.
const std::array<Point, CableCount> Tilted = {Point{-600, 300, 500}, Point{100, -450, 520.5},
                                              Point{500, 400, 480}};
const double TwoKilograms_N = loadWeight_N(1.5, 0.5);

double distance(const Point& a, const Point& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

std::string where(const Point& p) {
    return std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z);
}

TEST(Tension, TheCablesBalanceTheWeight) {
    EXPECT_NEAR(TwoKilograms_N, 19.6133, 1e-9);
    const Point targets[] = {{0, 0, 0}, {100, -50, -200}, {-150, 80, 150}, {30, 200, 250}};
    for (const auto& anchors : {Default, Tilted}) {
        for (const Point& p : targets) {
            SCOPED_TRACE(where(p));
            const CableTensions t = cableTensions(anchors, p, TwoKilograms_N);
            ASSERT_TRUE(t.held);
            double force[3] = {0, 0, 0};
            for (std::size_t i = 0; i < 3; ++i) {
                const double l = distance(anchors[i], p);
                force[0] += t.tension_N[i] * (anchors[i].x - p.x) / l;
                force[1] += t.tension_N[i] * (anchors[i].y - p.y) / l;
                force[2] += t.tension_N[i] * (anchors[i].z - p.z) / l;
            }
            EXPECT_NEAR(force[0], 0.0, 1e-9);
            EXPECT_NEAR(force[1], 0.0, 1e-9);
            EXPECT_NEAR(force[2], TwoKilograms_N, 1e-9);
        }
    }
}

TEST(Tension, EachCableCarriesItsShareOfTheTriangleTimesLengthOverDepth) {
    // The rule docs/operation.md gives for anchors at one height: cable i's
    // tension is the weight times the target's barycentric coordinate for
    // anchor i (seen from above) times its length over the depth.
    const Point targets[] = {{0, 0, 0}, {120, -80, -300}, {-200, 100, 200}};
    for (const Point& p : targets) {
        SCOPED_TRACE(where(p));
        const CableTensions t = cableTensions(Default, p, TwoKilograms_N);
        const auto area = [](const Point& a, const Point& b, const Point& c) {
            return 0.5 * ((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
        };
        const double whole = area(Default[0], Default[1], Default[2]);
        const double share[3] = {area(p, Default[1], Default[2]) / whole,
                                 area(Default[0], p, Default[2]) / whole,
                                 area(Default[0], Default[1], p) / whole};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(t.tension_N[i],
                        TwoKilograms_N * share[i] * distance(Default[i], p) / (AnchorZ - p.z),
                        1e-9);
        }
    }
    // At home: 11.87 N each, the weight's third times 619.06 / 340.93.
    EXPECT_NEAR(cableTensions(Default, Point{0, 0, 0}, TwoKilograms_N).tension_N[0], 11.872, 1e-3);
}

TEST(TensionVerdict, SlackNearASideOverloadNearTheAnchorPlane) {
    struct Case {
        Point at_mm;
        TensionLimit limit;
        int cable;
        const char* says;
    };
    // The side opposite anchor 2 runs along y = 258.36 mm.
    const Case cases[] = {
        {{0, 0, 0}, TensionLimit::Inside, 0, ""},
        {{0, 250, 0}, TensionLimit::Slack, 1, "cable 2 would carry 0.5 N, less than the least"},
        {{0, 300, 0}, TensionLimit::Slack, 1, "cable 2 would have to push (-2.7 N)"},
        {{20, 20, 330},
         TensionLimit::Overload,
         2,
         "cable 3 would carry 323.9 N, more than the most"},
        {{0, 0, AnchorZ}, TensionLimit::Unbounded, 0, "no tension holds the load"},
        {Default[2], TensionLimit::Unbounded, 0, "no tension holds the load"},
    };
    const TensionLimits limits;
    for (const Case& c : cases) {
        SCOPED_TRACE(where(c.at_mm));
        const TensionVerdict v = tensionVerdict(Default, c.at_mm, TwoKilograms_N, limits);
        EXPECT_EQ(v.limit, c.limit);
        EXPECT_EQ(v.cable, c.cable);
        char text[256];
        describeTensionVerdict(v, limits, text, sizeof text);
        EXPECT_NE(std::string(text).find(c.says), std::string::npos) << text;
        if (c.limit == TensionLimit::Slack || c.limit == TensionLimit::Overload) {
            EXPECT_GT(v.excess_N, 0.0);
        }
    }
    EXPECT_STREQ(tensionLimitName(TensionLimit::Overload), "overload");
}

// The first point along a path (as a fraction) where the verdict is not
// Inside, by brute force: a million points.
double firstOutside(const std::array<Point, CableCount>& anchors, const PathPoint& path,
                    double load_N, const TensionLimits& limits) {
    constexpr int Samples = 1000000;
    for (int k = 0; k <= Samples; ++k) {
        const double f = static_cast<double>(k) / Samples;
        if (tensionVerdict(anchors, path(f), load_N, limits).limit != TensionLimit::Inside) {
            return f;
        }
    }
    return 1.0;
}

Point along(const Point& a, const Point& b, double f) {
    return Point{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
}

TEST(PathTension, FindsTheFirstPointALineBreaksALimitEvenForAMoment) {
    struct Case {
        const char* what;
        Point from, to;
        TensionLimits limits;
        TensionLimit limit;
    };
    // Along y = 100 mm near the anchor plane cable 2's tension is least at
    // x = 0 (40.76 N, the other two above 59 N); a least tension 0.01 mN
    // above that leaves it slack for 0.9 mm of a 100 mm line.
    const Point a{-43.7, 100, 280};
    const Point b{56.3, 100, 280};
    const double dip = cableTensions(Default, Point{0, 100, 280}, TwoKilograms_N).tension_N[1];
    const Case cases[] = {
        {"toward a side", {0, 0, 0}, {0, 300, -100}, TensionLimits{}, TensionLimit::Slack},
        {"up to the anchor plane",
         {50, 0, 0},
         {50, 0, 320},
         TensionLimits{},
         TensionLimit::Overload},
        {"slack for a moment", a, b, TensionLimits{dip + 1e-5, 1000.0}, TensionLimit::Slack},
        {"within the limits",
         {-100, -50, -100},
         {100, 80, 100},
         TensionLimits{},
         TensionLimit::Inside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PathTensionVerdict v =
            straightLineTensionVerdict(Default, c.from, c.to, TwoKilograms_N, c.limits);
        EXPECT_EQ(v.verdict.limit, c.limit);
        const PathPoint line = [&c](double f) { return along(c.from, c.to, f); };
        const double expected = firstOutside(Default, line, TwoKilograms_N, c.limits);
        // Located to the least step (mm of travel).
        EXPECT_NEAR(v.fraction * distance(c.from, c.to), expected * distance(c.from, c.to),
                    TensionPathStepMin_mm + 1e-6);
        EXPECT_NEAR(distance(v.at_mm, line(v.fraction)), 0.0, 1e-9);
        // Far fewer points than the brute force's.
        EXPECT_LT(v.checked, 20000);
    }
}

TEST(PathTension, FollowsTheCurveOfCablesSteppedInProportion) {
    // From one side of the triangle to the other 91 mm below the anchor
    // plane: along the straight line cable 1 passes 42 N within its first
    // half; cables stepped in proportion sag up to 80 mm below the line,
    // where every tension is lower, and stay within the limit.
    const Point from{-250, 100, 250};
    const Point to{250, 100, 250};
    const TensionLimits limits{1.0, 42.0};
    double start[3];
    double end[3];
    for (std::size_t i = 0; i < 3; ++i) {
        start[i] = distance(Default[i], from);
        end[i] = distance(Default[i], to);
    }
    const PathPoint curve = [&](double f) {
        const double lengths[3] = {start[0] + f * (end[0] - start[0]),
                                   start[1] + f * (end[1] - start[1]),
                                   start[2] + f * (end[2] - start[2])};
        return forwardKinematics(Default, lengths);
    };
    const PathPoint line = [&](double f) { return along(from, to, f); };

    const PathTensionVerdict straight =
        straightLineTensionVerdict(Default, from, to, TwoKilograms_N, limits);
    EXPECT_EQ(straight.verdict.limit, TensionLimit::Overload);
    EXPECT_EQ(straight.verdict.cable, 0);
    EXPECT_NEAR(straight.fraction, firstOutside(Default, line, TwoKilograms_N, limits),
                TensionPathStepMin_mm / 500.0 + 1e-6);
    const PathTensionVerdict curved =
        proportionalPathTensionVerdict(Default, from, to, TwoKilograms_N, limits);
    EXPECT_EQ(curved.verdict.limit, TensionLimit::Inside);
    EXPECT_EQ(firstOutside(Default, curve, TwoKilograms_N, limits), 1.0);
    EXPECT_LT(curved.at_mm.z, to.z + 1e-6);
}

TEST(Stretch, StrainOnTheUnstretchedLength) {
    EXPECT_DOUBLE_EQ(strainStiffness_N(5.0, 1000.0), 5000.0);
    struct Case {
        double tension_N, length_mm, ea_N, drum_mm, stretch_mm;
    };
    const Case cases[] = {
        {10.0, 1000.0, 10000.0, 0.0, 1000.0 * 10.0 / 10010.0},
        {10.0, 1000.0, 10000.0, 500.0, 1500.0 * 10.0 / 10010.0},
        {0.0, 1000.0, 10000.0, 0.0, 0.0},   // no tension
        {-3.0, 1000.0, 10000.0, 0.0, 0.0},  // a slack cable does not shrink
        {10.0, 1000.0, 0.0, 500.0, 0.0},    // a cable that does not stretch
    };
    for (const Case& c : cases) {
        const double s =
            cableStretch_mm(c.tension_N, c.length_mm, CableStiffness{c.ea_N, c.drum_mm});
        EXPECT_NEAR(s, c.stretch_mm, 1e-12);
        if (c.stretch_mm > 0.0) {
            // The unstretched length strained by T / EA is the stretched one.
            const double unstretched = c.length_mm + c.drum_mm - s;
            EXPECT_NEAR(unstretched * (1.0 + c.tension_N / c.ea_N), c.length_mm + c.drum_mm, 1e-9);
        }
    }
}

TEST(Stretch, TheCommandedLengthsReachTheTargetOnceStretched) {
    // A stretchy line (3 kN per unit of strain, 400 mm of it on the drum
    // side) and 2 kg: millimetres of stretch, more near the anchor plane.
    const std::array<CableStiffness, CableCount> line{CableStiffness{3000.0, 400.0},
                                                      CableStiffness{3000.0, 400.0},
                                                      CableStiffness{3000.0, 400.0}};
    const Point targets[] = {{0, 0, 0}, {100, -50, -200}, {-150, 80, 250}};
    for (const auto& anchors : {Default, Tilted}) {
        for (const Point& p : targets) {
            SCOPED_TRACE(where(p));
            const UnstretchedLengths u = unstretchedLengths(anchors, p, TwoKilograms_N, line);
            ASSERT_TRUE(u.held);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_GT(u.stretch_mm[i], 0.5);
                EXPECT_NEAR(u.length_mm[i], distance(anchors[i], p) - u.stretch_mm[i], 1e-12);
            }
            const Point back =
                stretchedForwardKinematics(anchors, u.length_mm, TwoKilograms_N, line);
            EXPECT_LT(distance(back, p), 1e-6);
            // Unstretched, the same lengths leave the effector millimetres
            // higher.
            EXPECT_GT(distance(forwardKinematics(anchors, u.length_mm), p), 0.5);
        }
    }
    // Stiff cables: no stretch, the geometric lengths.
    const UnstretchedLengths stiff = unstretchedLengths(Default, Point{0, 0, 0}, TwoKilograms_N,
                                                        std::array<CableStiffness, CableCount>{});
    EXPECT_DOUBLE_EQ(stiff.length_mm[0], distance(Default[0], Point{0, 0, 0}));
}

}  // namespace
