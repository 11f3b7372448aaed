// The rig file's anchors at an implausible scale: a rig given in metres is
// said to look so, as a warning where the file is taken, within the refusal
// where it is not; a small rig of plausible size is left alone.
#include <gtest/gtest.h>

#include <string>

#include "commands/rig_file.h"
#include "common/rig.h"

namespace {

struct ScaleCase {
    const char* name;
    const char* text;
    RigFileStatus status;
    bool saysMetres;   // "metres instead of millimetres?" in the errors or warnings
    const char* also;  // a further piece of the line that says it, or ""
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

// The default rig's triangle (895 mm sides) in metres: so small seen from
// above that the anchors hold no triangle of 1 mm.
constexpr const char* DefaultInMetres =
    "[geometry]\n"
    "anchors_mm = [[-0.4475, 0.2584, 0.3409], [0.0, -0.5167, 0.3409], [0.4475, 0.2584, 0.3409]]\n";

// A 3 m rig, 2 m tall, in metres: a triangle, but the home position within
// 50 mm of the anchor plane.
constexpr const char* LargeInMetres =
    "[geometry]\n"
    "anchors_mm = [[-1.5, 0.9, 2.0], [0.0, -1.7, 2.0], [1.5, 0.9, 2.0]]\n";

class RigScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(RigScale, AnchorsInMetresAreSaidToLookSo) {
    const ScaleCase& c = GetParam();
    Rig rig;
    const RigFileResult r = checkRigText(c.text, "cablerig.toml", rig);
    EXPECT_EQ(r.status, c.status) << r.errors;
    const std::string& said = c.status == RigFileStatus::Refused ? r.errors : r.warnings;
    const std::string metres = "metres instead of millimetres?";
    EXPECT_EQ(said.find(metres) != std::string::npos, c.saysMetres) << said;
    EXPECT_NE(said.find(c.also), std::string::npos) << said;
    // A warning never stands in for a refusal, nor the other way round.
    if (c.status == RigFileStatus::Loaded) {
        EXPECT_EQ(r.errors, "");
    } else {
        EXPECT_EQ(r.warnings.find(metres), std::string::npos) << r.warnings;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Anchors, RigScale,
    ::testing::Values(
        ScaleCase{"DefaultRigInMetres", DefaultInMetres, RigFileStatus::Refused, true,
                  "lie on one line"},
        ScaleCase{"LargeRigInMetres", LargeInMetres, RigFileStatus::Refused, true,
                  "move the anchors or ease the limit ([geometry] anchors_mm: every anchor "
                  "lies within 2.7 mm of the home position"},
        // With both margins at 0 the metres rig holds its home: taken, with
        // the warning on the anchors' line.
        ScaleCase{"LargeRigInMetresWithoutMargins",
                  "[geometry]\n"
                  "anchor_plane_margin_mm = 0.0\n"
                  "triangle_margin_mm = 0.0\n"
                  "anchors_mm = [[-1.5, 0.9, 2.0], [0.0, -1.7, 2.0], [1.5, 0.9, 2.0]]\n",
                  RigFileStatus::Loaded, true, "cablerig.toml:4:1: warning: [geometry] anchors_mm"},
        // Small but of a size a rig can have: not a word.
        ScaleCase{"SmallRigInMillimetres",
                  "[geometry]\n"
                  "anchor_plane_margin_mm = 10.0\n"
                  "triangle_margin_mm = 10.0\n"
                  "anchors_mm = [[-90.0, 52.0, 70.0], [0.0, -104.0, 70.0], [90.0, 52.0, 70.0]]\n",
                  RigFileStatus::Loaded, false, ""},
        ScaleCase{"DefaultRig", "", RigFileStatus::Loaded, false, ""},
        // A fault of another kind gets no such note.
        ScaleCase{"AnchorBelowHome",
                  "[geometry]\n"
                  "anchors_mm = [[-1.5, 0.9, 2.0], [0.0, -1.7, -2.0], [1.5, 0.9, 2.0]]\n",
                  RigFileStatus::Refused, false, "not above the home position"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
