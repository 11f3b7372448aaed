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
        {"M1X", &M1X, -36831.18364197531, "-36831.183642"},
        {"M1Y", &M1Y, 21264.494170120954, "21264.494170"},
        {"M1Z", &M1Z, 28059.881831146, "28059.881831"},
        {"M2X", &M2X, 0.0, "0.000000"},
        {"M2Y", &M2Y, -42528.98691578953, "-42528.986916"},
        {"M2Z", &M2Z, 28059.881831146, "28059.881831"},
        {"M3X", &M3X, 36831.18364197531, "36831.183642"},
        {"M3Y", &M3Y, 21264.494170120954, "21264.494170"},
        {"M3Z", &M3Z, 28059.881831146, "28059.881831"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(*c.coordinate, c.steps);
        EXPECT_EQ(fixed6(*c.coordinate), c.printed);
    }
}

TEST_F(Geometry, AnchorsAreExactlySymmetric) {
    // The three heights are copies of one value, not three computations.
    EXPECT_EQ(M1Z, M2Z);
    EXPECT_EQ(M3Z, M2Z);
    EXPECT_EQ(M1Y, M3Y);
    EXPECT_EQ(M1X, -M3X);
    // Exactly zero and positive: printed without a minus sign.
    EXPECT_EQ(M2X, 0.0);
    EXPECT_FALSE(std::signbit(M2X));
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
