// Forward kinematics and the workspace: pure functions of the anchors.
#include "motion/workspace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/kinematics.h"

namespace {

constexpr double mm(double millimetres) {
    return millimetres * StepsPermm;
}

double distance(const Point& a, const Point& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

TEST(ForwardKinematics, GivesBackThePointOfTheTruncatedCableLengths) {
    const auto anchors = anchorPositions();
    // Inside the workspace and well outside it (above the plane excepted:
    // there the lengths name the mirror point below it).
    const Point points[] = {
        {0, 0, 0},
        {mm(100), mm(-50), mm(-200)},
        {mm(-300), mm(150), mm(200)},
        {mm(600), 0, 0},
        {0, mm(-400), mm(-900)},
        {mm(1), mm(1), mm(280)},
        {mm(-447), mm(258), mm(-10)},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z));
        const double lengths[3] = {cableLength(anchors[0], p.x, p.y, p.z),
                                   cableLength(anchors[1], p.x, p.y, p.z),
                                   cableLength(anchors[2], p.x, p.y, p.z)};
        const Point back = forwardKinematics(anchors, lengths);
        // Each length is short by less than a step. Under the centre a step of
        // length moves the point by (length / depth) steps vertically: about
        // 9 at the workspace's top, 61 mm below the anchor plane.
        EXPECT_LT(distance(back, p), p.z > mm(250) ? 15.0 : 3.0);
        EXPECT_LT(back.z, anchors[0].z);
    }
}

// Rigs whose anchors are not the default's: scaled up, an asymmetric
// triangle with its anchors at three heights, a narrow one off the centre.
struct OtherRig {
    const char* what;
    double anchors_mm[3][3];
    double stepsPerMm;
};
constexpr OtherRig OtherRigs[] = {
    {"scaled up", {{-895, 516.7, 700}, {0, -1033.5, 700}, {895, 516.7, 700}}, 25.46},
    {"asymmetric, three heights", {{-600, 300, 500}, {100, -450, 520.5}, {500, 400, 480}}, 80},
    {"narrow, off the centre", {{-150, 900, 1200}, {-100, -300, 1150}, {1400, 200, 1250}}, 40},
};

TEST(ForwardKinematics, GivesBackEveryPointOfAnyTriangle) {
    for (const OtherRig& other : OtherRigs) {
        SCOPED_TRACE(other.what);
        Rig r;
        r.stepsPerMm = other.stepsPerMm;
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t c = 0; c < 3; ++c) r.anchors_mm[i][c] = other.anchors_mm[i][c];
        }
        const auto anchors = anchorPositions(r);
        // Points under the triangle, on both sides of its plane's tilt.
        const double s = r.stepsPerMm;
        const Point points[] = {{0, 0, 0},
                                {60 * s, -40 * s, -250 * s},
                                {-20 * s, 30 * s, 200 * s},
                                {10 * s, 10 * s, -900 * s}};
        for (const Point& p : points) {
            SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y) + ", " +
                         std::to_string(p.z));
            double lengths[3];
            for (std::size_t i = 0; i < 3; ++i) {
                const Point& a = anchors[i];
                lengths[i] = std::sqrt((a.x - p.x) * (a.x - p.x) + (a.y - p.y) * (a.y - p.y) +
                                       (a.z - p.z) * (a.z - p.z));
            }
            EXPECT_LT(distance(forwardKinematics(anchors, lengths), p), 1e-6);
        }
    }
}

TEST(ForwardKinematics, LengthsThatCannotMeetGiveAPointInTheAnchorPlane) {
    const auto anchors = anchorPositions();
    const double tooShort[3] = {mm(100), mm(100), mm(100)};
    const Point p = forwardKinematics(anchors, tooShort);
    EXPECT_NEAR(p.z, anchors[0].z, 1e-6);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

struct EdgeCase {
    const char* what;
    double x_mm, y_mm, z_mm;
    WorkspaceLimit limit;
    int anchor;  // when not Inside
};

TEST(Workspace, TellsEachLimitAtItsEdge) {
    const auto anchors = anchorPositions();
    const double plane_mm = anchors[0].z / StepsPermm;  // 340.93
    // The side between anchors 1 and 3 runs along y = 258.36 mm; anchor 2
    // (index 1) lies opposite it.
    const double side_mm = anchors[0].y / StepsPermm;
    const EdgeCase cases[] = {
        {"home", 0, 0, 0, WorkspaceLimit::Inside, 0},
        {"above the anchors (Z = +400 mm)", 0, 0, 400, WorkspaceLimit::AnchorPlane, 0},
        {"just inside the plane margin", 0, 0, plane_mm - AnchorPlaneMargin_mm - 0.1,
         WorkspaceLimit::Inside, 0},
        {"just past the plane margin", 0, 0, plane_mm - AnchorPlaneMargin_mm + 0.1,
         WorkspaceLimit::AnchorPlane, 0},
        {"outside the triangle (X = 600 mm)", 600, 0, 0, WorkspaceLimit::Triangle, 0},
        {"just inside the side margin", 0, side_mm - TriangleMargin_mm - 0.1, 0,
         WorkspaceLimit::Inside, 0},
        {"just past the side margin", 0, side_mm - TriangleMargin_mm + 0.1, 0,
         WorkspaceLimit::Triangle, 1},
        {"toward anchor 2, inside", 0, -400, 0, WorkspaceLimit::Inside, 0},
        {"outside the triangle (X = -600 mm)", -600, 0, 0, WorkspaceLimit::Triangle, 2},
        {"deep, cables within the limit", 0, 0, -500, WorkspaceLimit::Inside, 0},
        {"deep, cables too long", 0, 0, -600, WorkspaceLimit::CableLength, 0},
        {"deep under anchor 3's side", 150, 80, -450, WorkspaceLimit::CableLength, 0},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkspaceVerdict v = workspaceVerdict(mm(c.x_mm), mm(c.y_mm), mm(c.z_mm), anchors);
        EXPECT_EQ(v.limit, c.limit);
        if (c.limit == WorkspaceLimit::Inside) {
            EXPECT_EQ(v.excess_mm, 0.0);
            continue;
        }
        EXPECT_GT(v.excess_mm, 0.0);
        if (c.limit == WorkspaceLimit::Triangle) {
            EXPECT_EQ(v.anchor, c.anchor);
        }
        char text[256];
        EXPECT_GT(describeWorkspaceVerdict(v, text, sizeof text), 0u);
    }
}

TEST(Workspace, SaysWhichCableGoesSlackAndByHowMuch) {
    const auto anchors = anchorPositions();
    // 600 mm along X is past the side between anchors 2 and 3 (opposite 1).
    const WorkspaceVerdict v = workspaceVerdict(mm(600), 0, 0, anchors);
    ASSERT_EQ(v.limit, WorkspaceLimit::Triangle);
    EXPECT_EQ(v.anchor, 0);
    char text[256];
    describeWorkspaceVerdict(v, text, sizeof text);
    EXPECT_NE(std::string(text).find("cable 1 would go slack"), std::string::npos) << text;
    // That side crosses y = 0 at x = 298.3 mm and runs at 60 degrees to the
    // X axis: 600 mm is (600 - 298.3) * sin 60 = 261 mm past it, and the
    // margin lies 50 mm inside it.
    EXPECT_NEAR(v.excess_mm, (600 - 298.33) * std::cos(M_PI / 6) + TriangleMargin_mm, 0.5);
}

// The outline that pictures draw is the verdict's own edge: just inside each
// corner of the workspace triangle and just below its top is inside, just
// past them is not.
TEST(Workspace, OutlineIsTheEdgeOfTheVerdict) {
    const auto anchors = anchorPositions();
    const auto corners = workspaceTriangle(anchors);
    Point centre{0, 0, 0};
    for (const Point& c : corners) {
        centre.x += c.x / 3;
        centre.y += c.y / 3;
    }
    for (const Point& c : corners) {
        for (const auto& [scale, limit] : {std::pair{0.999, WorkspaceLimit::Inside},
                                           std::pair{1.001, WorkspaceLimit::Triangle}}) {
            const double x = centre.x + (c.x - centre.x) * scale;
            const double y = centre.y + (c.y - centre.y) * scale;
            EXPECT_EQ(workspaceVerdict(x, y, 0, anchors).limit, limit) << x << ", " << y;
        }
    }
    const double top = workspaceTop(anchors);
    EXPECT_EQ(workspaceVerdict(0, 0, top - 1, anchors).limit, WorkspaceLimit::Inside);
    EXPECT_EQ(workspaceVerdict(0, 0, top + 1, anchors).limit, WorkspaceLimit::AnchorPlane);
}

// ---- With a weight stated, the cables' tensions join the workspace -------------------

// The default rig carrying an effector and a payload, each cable kept
// between 2 and 25 N.
Rig loaded(double effector_kg, double payload_kg) {
    Rig r;
    r.effectorMass_kg = effector_kg;
    r.payload_kg = payload_kg;
    r.tensionMin_N = 2.0;
    r.tensionMax_N = 25.0;
    return r;
}

Point at_mm(double x, double y, double z) {
    return Point{mm(x), mm(y), mm(z)};
}

std::string said(const WorkspaceVerdict& v, const Rig& r) {
    char text[256];
    describeWorkspaceVerdict(v, text, sizeof text, r);
    return text;
}

std::string said(const PathVerdict& v, const Rig& r) {
    char text[512];
    describePathVerdict(v, text, sizeof text, r);
    return text;
}

// Slack is judged without the payload, which comes and goes, the most
// tension with it; the geometric limits come first; and without a mass
// every target's verdict is the geometric one alone.
TEST(WorkspaceTensions, ATargetWhereACableGoesSlackOrOverloadsIsOutside) {
    struct Case {
        const char* what;
        Point at;
        double effector_kg, payload_kg;
        WorkspaceLimit limit;
        const char* words;
    };
    const Case cases[] = {
        {"under the centre", at_mm(0, 0, 0), 1.0, 0.5, WorkspaceLimit::Inside, ""},
        {"low, 53 mm inside the side of anchors 1 and 3", at_mm(0, 205, -150), 1.0, 0.5,
         WorkspaceLimit::Slack,
         "cable 2 would carry 1.2 N, less than the least tension of 2.0 N: it would go slack "
         "(without the payload)"},
        {"there with the payload always on", at_mm(0, 205, -150), 1.5, 0.0, WorkspaceLimit::Slack,
         "cable 2 would carry 1.8 N, less than the least tension of 2.0 N: it would go slack"},
        {"there, twice as heavy", at_mm(0, 205, -150), 2.0, 0.5, WorkspaceLimit::Inside, ""},
        {"91 mm below the anchor plane, under the centre", at_mm(0, 0, 250), 1.0, 0.5,
         WorkspaceLimit::Overload,
         "would carry 28.3 N, more than the most tension of 25.0 N (with "
         "the payload)"},
        {"there without the payload", at_mm(0, 0, 250), 1.0, 0.0, WorkspaceLimit::Inside, ""},
        {"above the anchor plane's margin", at_mm(0, 0, 300), 1.0, 0.5, WorkspaceLimit::AnchorPlane,
         "less than 50 mm below the anchor plane"},
        {"past the triangle's margin", at_mm(270, 0, 0), 1.0, 0.5, WorkspaceLimit::Triangle,
         "cable 1 would go slack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rig r = loaded(c.effector_kg, c.payload_kg);
        const auto anchors = anchorPositions(r);
        const WorkspaceVerdict v = workspaceVerdict(c.at.x, c.at.y, c.at.z, anchors, r);
        EXPECT_EQ(v.limit, c.limit);
        EXPECT_NE(said(v, r).find(c.words), std::string::npos) << said(v, r);
        if (c.limit == WorkspaceLimit::Slack) {
            EXPECT_EQ(v.anchor, 1);
        }
        if (c.limit == WorkspaceLimit::Inside) {
            EXPECT_EQ(said(v, r), "");
        }
        // Without a mass, the three geometric limits alone, as ever.
        const Rig plain;
        const WorkspaceVerdict alone = workspaceVerdict(c.at.x, c.at.y, c.at.z, anchors, plain);
        const bool tension =
            c.limit == WorkspaceLimit::Slack || c.limit == WorkspaceLimit::Overload;
        EXPECT_EQ(alone.limit, tension ? WorkspaceLimit::Inside : c.limit);
        EXPECT_FALSE(alone.tension.tensions.held);
    }
}

// The cables stepped in proportion between two good targets high near a
// side bow out toward it, and cable 2 goes slack on the way: the move is
// outside from where it first breaks the limit, and says where it is worst.
TEST(WorkspacePath, AMoveBetweenTwoGoodTargetsThatSlackensACableOnTheWayIsOutside) {
    const Rig r = loaded(1.0, 0.5);
    const auto anchors = anchorPositions(r);
    const Point from = at_mm(-290, 200, 220);
    const Point to = at_mm(290, 200, 220);
    for (const Point& end : {from, to}) {
        ASSERT_EQ(workspaceVerdict(end.x, end.y, end.z, anchors, r).limit, WorkspaceLimit::Inside);
    }
    const PathVerdict v = pathVerdict(from, to, PathShape::Proportional, anchors, r);
    ASSERT_EQ(v.verdict.limit, WorkspaceLimit::Slack);
    EXPECT_EQ(v.verdict.anchor, 1);
    EXPECT_NEAR(v.fraction, 0.177, 0.005);
    // The point it names lies on the path, just past the limit: a hair
    // before it every cable is taut.
    const PathPoint path = proportionalPath(anchors, from, to);
    const Point before = path(v.fraction - 1e-4);
    EXPECT_LT(distance(path(v.fraction), v.at), 1.0);
    // (The path has passed the triangle's margin by then: the tensions
    // are what is judged along it.)
    EXPECT_EQ(workspaceVerdict(v.at.x, v.at.y, v.at.z, anchors, r).tension.limit,
              TensionLimit::Slack);
    EXPECT_EQ(workspaceVerdict(before.x, before.y, before.z, anchors, r).tension.limit,
              TensionLimit::Inside);
    // Worst half-way, the two ends mirror images.
    EXPECT_NEAR(v.worstFraction, 0.5, 0.011);
    EXPECT_LT(v.worst.tension.tensions.tension_N[1], 0.7);
    const std::string words = said(v, r);
    EXPECT_NE(words.find("leaves the workspace 18% of the way, at ("), std::string::npos) << words;
    EXPECT_NE(words.find("at worst 50% of the way"), std::string::npos) << words;
    EXPECT_NE(words.find(": cable 2 would carry 0.6 N, less than the least tension of 2.0 N"),
              std::string::npos)
        << words;

    // The straight line between them keeps cable 2 taut, but away from the
    // side cables 1 and 3 carry more: it overloads one of them instead.
    const PathVerdict straight = pathVerdict(from, to, PathShape::StraightLine, anchors, r);
    EXPECT_EQ(straight.verdict.limit, WorkspaceLimit::Overload);
    EXPECT_NE(straight.verdict.anchor, 1);
    // Without a mass only the target counts.
    EXPECT_EQ(pathVerdict(from, to, PathShape::Proportional, anchors, Rig{}).verdict.limit,
              WorkspaceLimit::Inside);
    // A move that starts where a cable is slack is judged at its target:
    // the way back stays open.
    const Point home{0, 0, 0};
    const PathVerdict back =
        pathVerdict(at_mm(0, 205, -150), home, PathShape::Proportional, anchors, r);
    EXPECT_EQ(back.verdict.limit, WorkspaceLimit::Inside);
    // A target outside is the move's verdict, at its end.
    const PathVerdict up = pathVerdict(home, at_mm(0, 0, 250), PathShape::Proportional, anchors, r);
    EXPECT_EQ(up.verdict.limit, WorkspaceLimit::Overload);
    EXPECT_EQ(up.fraction, 1.0);
    EXPECT_EQ(said(up, r), said(up.verdict, r));
}

}  // namespace
