// The calibration's two files without a controller: the marks file as
// written and as read (a hand-edited one refused line by line), and the rig
// file's anchors changed in the user's own text, every comment kept, the
// result read back by the rig file's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/rig_file.h"
#include "marks.h"
#include "rig_file_edit.h"

namespace {

constexpr const char* Hash = "0b00c4aacd296309";

marks::Mark mark(int point, double x, double y, double z, const char* homing) {
    marks::Mark m;
    m.point = point;
    m.at_mm[0] = x;
    m.at_mm[1] = y;
    m.at_mm[2] = z;
    m.lengths_steps[0] = 50951 + point;
    m.lengths_steps[1] = 50951 - point;
    m.lengths_steps[2] = 40000;
    m.rigHash = Hash;
    m.homing = homing;
    return m;
}

TEST(MarksFile, ReadsBackWhatItWritesEachHomingTogetherTheLastOneFitted) {
    // Out of order, two homings interleaved as a hand edit might leave them.
    const std::vector<marks::Mark> given = {
        mark(3, -150, 0.1, 0, "boot/1/10"), mark(1, 12.25, -150, 200, "boot/1/10"),
        mark(2, 0, 0, 0, "boot/1/99"), mark(1, 1e-3, 0, 0, "boot/1/99")};
    const std::string text = marks::formatMarks(given);
    std::vector<marks::Mark> back;
    std::string why;
    ASSERT_TRUE(marks::parseMarks(text, "m", back, why)) << why << "\n" << text;
    ASSERT_EQ(back.size(), 4u);
    // The homings in the order they came, each by point.
    EXPECT_EQ(back[0].point, 1);
    EXPECT_EQ(back[0].homing, "boot/1/10");
    EXPECT_EQ(back[1].point, 3);
    EXPECT_EQ(back[2].point, 1);
    EXPECT_EQ(back[2].homing, "boot/1/99");
    // Coordinates exactly as given, not their binary expansions.
    EXPECT_EQ(back[0].at_mm[0], 12.25);
    EXPECT_EQ(back[1].at_mm[1], 0.1);
    EXPECT_EQ(back[2].at_mm[0], 1e-3);
    EXPECT_NE(text.find("\n1 12.25 -150 200 50952 50950 40000 0b00c4aacd296309 boot/1/10\n"),
              std::string::npos)
        << text;
    const std::vector<marks::Mark> last = marks::marksOfLastHoming(back);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].homing, "boot/1/99");
    EXPECT_EQ(last[1].point, 2);
}

TEST(MarksFile, RefusesAHandEditedLineThatIsNotAsWrittenAndSaysWhichAndWhy) {
    const std::string head = "cablerig-marks 1\n# a comment\n\n";
    const std::string good = "1 0 0 0 50951 50951 50951 0b00c4aacd296309 boot/1/10\n";
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"cablerig-marks 2\n" + good, "line 1: 'cablerig-marks 2'"},
        {good, "line 1: '1 0 0 0"},
        {"", "empty"},
        {head + "1 0 0 0 50951 50951 50951 0b00c4aacd296309\n", "line 4: 8 fields, not 9"},
        {head + "0 0 0 0 50951 50951 50951 0b00c4aacd296309 h\n", "the point '0'"},
        {head + "1000 0 0 0 50951 50951 50951 0b00c4aacd296309 h\n", "the point '1000'"},
        {head + "1.5 0 0 0 50951 50951 50951 0b00c4aacd296309 h\n", "the point '1.5'"},
        {head + "1 inf 0 0 50951 50951 50951 0b00c4aacd296309 h\n", "the X coordinate 'inf'"},
        {head + "1 0 0x10 0 50951 50951 50951 0b00c4aacd296309 h\n", "the Y coordinate '0x10'"},
        {head + "1 0 0 1e6 50951 50951 50951 0b00c4aacd296309 h\n", "the Z coordinate '1e6'"},
        {head + "1 0 0 0 -5 50951 50951 0b00c4aacd296309 h\n", "cable 1's length '-5'"},
        {head + "1 0 0 0 50951 0 50951 0b00c4aacd296309 h\n", "cable 2's length '0'"},
        {head + "1 0 0 0 50951 50951 2147483648 0b00c4aacd296309 h\n", "cable 3's length"},
        {head + "1 0 0 0 50951 50951 50951 0B00C4AACD296309 h\n", "the rig hash"},
        {head + good + good, "line 5: point 1 again, of the same homing"},
    };
    for (const Case& c : cases) {
        std::vector<marks::Mark> out;
        std::string why;
        EXPECT_FALSE(marks::parseMarks(c.text, "CablerigMarks.txt", out, why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << "said: " << why << "\nfor:\n" << c.text;
        EXPECT_EQ(why.rfind("CablerigMarks.txt", 0), 0u) << why;
    }
    // The same point of another homing, and a file written on Windows, are
    // marks as written.
    std::vector<marks::Mark> out;
    std::string why;
    const std::string other = "1 0 0 0 50951 50951 50951 0b00c4aacd296309 boot/1/11\r\n";
    EXPECT_TRUE(marks::parseMarks("cablerig-marks 1\r\n" + good + other, "m", out, why)) << why;
    EXPECT_EQ(out.size(), 2u);
}

// The rig a text gives, by the rig file's own reader.
Rig read(const std::string& text) {
    Rig rig;
    const RigFileResult r = checkRigText(text, "cablerig.toml", rig);
    EXPECT_EQ(r.status, RigFileStatus::Loaded) << r.errors << "\n" << text;
    return rig;
}

const RigFileChange Fitted{
    {{{-422.31, 240.2, 352.64}, {-10.0, -486.45, 320.64}, {427.09, 244.32, 369.84}}}, false, 0.0};

void expectFitted(const Rig& rig) {
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(rig.anchors_mm[i][c], Fitted.anchors_mm[i][c]) << i << " " << c;
        }
    }
}

TEST(RigFileEdit, ChangesTheAnchorsWhereTheyStandAndKeepsEveryComment) {
    // A rig builder's file: comments around and inside the anchors, a name
    // with an accent before a value on its line (toml++ counts columns in
    // code points, not bytes), another setting after.
    const std::string text =
        "# Werkstatt-Rig, gemessen mit dem Maßband\n"
        "[geometry]\n"
        "anchors_mm = [  # measured 2026-11-02\n"
        "    [-447.5, 258.36, 340.93],  # anchor 1, by the door\n"
        "    [0.0, -516.73, 340.93],    # anchor 2\n"
        "    [447.5, 258.36, 340.93],   # anchor 3\n"
        "]\n"
        "triangle_margin_mm = 40.0 # ü\n"
        "\n"
        "[winch]\n"
        "steps_per_mm = 82.3  # 30 mm drum\n";
    std::string out;
    std::string why;
    ASSERT_TRUE(editRigFile(text, Fitted, out, why)) << why;
    EXPECT_EQ(out,
              "# Werkstatt-Rig, gemessen mit dem Maßband\n"
              "[geometry]\n"
              "anchors_mm = [  # measured 2026-11-02\n"
              "    [-422.31, 240.2, 352.64],  # anchor 1, by the door\n"
              "    [-10.0, -486.45, 320.64],    # anchor 2\n"
              "    [427.09, 244.32, 369.84],   # anchor 3\n"
              "]\n"
              "triangle_margin_mm = 40.0 # ü\n"
              "\n"
              "[winch]\n"
              "steps_per_mm = 82.3  # 30 mm drum\n");
    const Rig rig = read(out);
    expectFitted(rig);
    EXPECT_EQ(rig.triangleMargin_mm, 40.0);
    EXPECT_EQ(rig.stepsPerMm, 82.3);

    // On one line after a non-ASCII key's value on the line before, and the
    // steps per mm replaced too.
    const std::string oneLine =
        "[geometry] # Größe\n"
        "anchors_mm = [[-447.5, 258.36, 340.93], [0.0, -516.73, 340.93], [447.5, 258.36, "
        "340.93]] # tape\n"
        "[winch]\n"
        "steps_per_mm = 82.3\n";
    RigFileChange withSteps = Fitted;
    withSteps.setStepsPerMm = true;
    withSteps.stepsPerMm = 82.30187;
    ASSERT_TRUE(editRigFile(oneLine, withSteps, out, why)) << why;
    EXPECT_NE(out.find("[427.09, 244.32, 369.84]] # tape\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[geometry] # Größe\n"), std::string::npos) << out;
    const Rig steps = read(out);
    expectFitted(steps);
    EXPECT_EQ(steps.stepsPerMm, 82.30187);
}

TEST(RigFileEdit, AddsWhatTheFileLeavesOutUnderItsTableOrAsANewOne) {
    struct Case {
        const char* name;
        std::string text;
        bool steps;
    } cases[] = {
        {"no file", "", false},
        {"no [geometry], no newline at the end", "[winch]\nsteps_per_mm = 82.3", true},
        {"[geometry] without anchors", "# rig\n[geometry]\ntriangle_margin_mm = 40.0\n", true},
        {"anchors by a dotted key",
         "geometry.anchors_mm = [[-447.5, 258.36, 340.93], "
         "[0.0, -516.73, 340.93], [447.5, 258.36, 340.93]]\n",
         false},
    };
    for (const Case& c : cases) {
        RigFileChange change = Fitted;
        change.setStepsPerMm = c.steps;
        change.stepsPerMm = 80.5;
        std::string out;
        std::string why;
        ASSERT_TRUE(editRigFile(c.text, change, out, why)) << c.name << ": " << why;
        const Rig rig = read(out);
        expectFitted(rig);
        if (c.steps) {
            EXPECT_EQ(rig.stepsPerMm, 80.5) << c.name;
        }
    }
    // What a line cannot be added to: the caller writes the whole file.
    struct Refused {
        const char* name;
        std::string text;
        const char* says;
    } refused[] = {
        {"inline geometry", "geometry = { triangle_margin_mm = 40.0 }\n", "[geometry]"},
        {"the drum for the steps", "[winch]\ndrum_diameter_mm = 30.0\nmicrosteps = 16\n", "drum"},
        {"not TOML", "[geometry\n", "not TOML"},
    };
    for (const Refused& c : refused) {
        RigFileChange change = Fitted;
        change.setStepsPerMm = true;
        change.stepsPerMm = 80.5;
        std::string out;
        std::string why;
        EXPECT_FALSE(editRigFile(c.text, change, out, why)) << c.name << "\n" << out;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
    }
}

}  // namespace

TEST(RigFileEdit, SettingsChangeWhereTheyStandAndEachNewTableIsWrittenOnce) {
    // The commissioning walk's changes: one in place (its comment kept),
    // one added to a table the file has, two to a table it lacks (two
    // headers of one table would not be TOML).
    const std::string text =
        "# workshop\n"
        "[winch]\n"
        "invert = [false, false, false]  # as wired\n";
    const std::vector<RigSettingChange> changes = {
        {"winch", "invert", "[false, true, false]"},
        {"winch", "dir_pins_bcm", "[6, 0, 19]"},
        {"tilt", "invert", "[true, false]"},
        {"tilt", "coil_pins_bcm", "[9, 11, 10, 22, 14, 15, 18, 23]"},
    };
    std::string out;
    std::string why;
    ASSERT_TRUE(editRigSettings(text, changes, out, why)) << why;
    EXPECT_EQ(out,
              "# workshop\n"
              "[winch]\n"
              "dir_pins_bcm = [6, 0, 19]\n"
              "invert = [false, true, false]  # as wired\n"
              "\n"
              "[tilt]\n"
              "invert = [true, false]\n"
              "coil_pins_bcm = [9, 11, 10, 22, 14, 15, 18, 23]\n");
    const Rig rig = read(out);
    EXPECT_TRUE(rig.winchInvert[1]);
    EXPECT_TRUE(rig.tiltInvert[0]);
    ASSERT_TRUE(editRigSettings("", changes, out, why)) << why;
    EXPECT_EQ(read(out).coilPins, rig.coilPins);
    EXPECT_FALSE(editRigSettings("[winch\n", changes, out, why));
    EXPECT_NE(why.find("not TOML"), std::string::npos) << why;
}
