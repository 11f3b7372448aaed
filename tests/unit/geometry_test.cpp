// Anchor geometry and home cable lengths.
#include <cmath>
#include <cstdio>
#include <string>

#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%lf", value);
    return text;
}

struct AnchorCase {
    const char* name;
    const double* coordinate;
    double steps;         // as computed in double precision
    const char* printed;  // as the start-up printout shows it
};

class Geometry : public RigTest {};

TEST_F(Geometry, AnchorsInStepsAndTheirPrintedForms) {
    const AnchorCase cases[] = {
        {"M1X", &Anchors[0].x, -36831.18364197531, "-36831.183642"},
        {"M1Y", &Anchors[0].y, 21264.494170120954, "21264.494170"},
        {"M1Z", &Anchors[0].z, 28059.881831146, "28059.881831"},
        {"M2X", &Anchors[1].x, 0.0, "0.000000"},
        {"M2Y", &Anchors[1].y, -42528.98691578953, "-42528.986916"},
        {"M2Z", &Anchors[1].z, 28059.881831146, "28059.881831"},
        {"M3X", &Anchors[2].x, 36831.18364197531, "36831.183642"},
        {"M3Y", &Anchors[2].y, 21264.494170120954, "21264.494170"},
        {"M3Z", &Anchors[2].z, 28059.881831146, "28059.881831"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(*c.coordinate, c.steps);
        EXPECT_EQ(fixed6(*c.coordinate), c.printed);
    }
}

TEST_F(Geometry, AnchorsAreExactlySymmetric) {
    // The three heights are copies of one value, not three computations.
    EXPECT_EQ(Anchors[0].z, Anchors[1].z);
    EXPECT_EQ(Anchors[2].z, Anchors[1].z);
    EXPECT_EQ(Anchors[0].y, Anchors[2].y);
    EXPECT_EQ(Anchors[0].x, -Anchors[2].x);
    // Exactly zero and positive: printed without a minus sign.
    EXPECT_EQ(Anchors[1].x, 0.0);
    EXPECT_FALSE(std::signbit(Anchors[1].x));
}

TEST_F(Geometry, HomeLengthsAreTruncatedNotRounded) {
    // The anchors are 50951.66 steps from the origin: rounding would give 50952.
    EXPECT_EQ(length1, 50951.0);
    EXPECT_EQ(length2, 50951.0);
    EXPECT_EQ(length3, 50951.0);
    EXPECT_EQ(fixed6(length1), "50951.000000");
}

TEST_F(Geometry, HomeLengthsDependOnTheAnchorsAlone) {
    length1 = -7.0;
    length2 = 1e9;
    length3 = 0.0;
    computeHomeLengths();
    EXPECT_EQ(length1, 50951.0);
    EXPECT_EQ(length2, 50951.0);
    EXPECT_EQ(length3, 50951.0);
    length1 = 12.0;
    computeHomeLengths();
    EXPECT_EQ(length1, 50951.0);
    EXPECT_EQ(length2, 50951.0);
    EXPECT_EQ(length3, 50951.0);
}

}  // namespace
