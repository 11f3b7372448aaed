// A change to the user's rig file that keeps what the user wrote: the values
// of the anchors (and of steps_per_mm) replaced where they stand in the
// text, every comment, blank line and other setting as it was; a setting
// the file leaves out is added under its table. cablerig-calibrate writes
// the fitted anchors so. The reader (commands/rig_file.h) stays the judge:
// the caller reads the result back and compares the rig it gives with the
// one it meant.
#pragma once

#include <array>
#include <string>

struct RigFileChange {
    std::array<std::array<double, 3>, 3> anchors_mm{};  // [geometry] anchors_mm
    bool setStepsPerMm = false;
    double stepsPerMm = 0.0;  // [winch] steps_per_mm, when setStepsPerMm
};

// text (a rig file's, "" for none) with change made into out. false with why
// when it cannot be made in place: the text is not TOML, a table is given
// in a form a line cannot be added to, or the drum's three settings stand
// for steps_per_mm.
bool editRigFile(const std::string& text, const RigFileChange& change, std::string& out,
                 std::string& why);

// A number as the rig file writes it: the shortest decimal that reads back
// exactly, with a point.
std::string rigNumberText(double v);
