// A change to the user's rig file that keeps what the user wrote: the values
// of the anchors (and of steps_per_mm) replaced where they stand in the
// text, every comment, blank line and other setting as it was; a setting
// the file leaves out is added under its table. cablerig-calibrate writes
// the fitted anchors so. The reader (commands/rig_file.h) stays the judge:
// the caller reads the result back and compares the rig it gives with the
// one it meant.
#pragma once

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "common/config.h"

struct RigFileChange {
    std::array<std::array<double, 3>, CableCount> anchors_mm{};  // [geometry] anchors_mm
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

// One setting of the rig file, its value as TOML text ("[false, true, false]").
struct RigSettingChange {
    std::string section;
    std::string key;
    std::string value;
};

// text (a rig file's, "" for none) with each setting's value replaced where
// it stands, or added under its table (one new table per section the text
// lacks), into out. false with why as editRigFile. The reader stays the
// judge: the caller reads out back.
bool editRigSettings(const std::string& text, const std::vector<RigSettingChange>& changes,
                     std::string& out, std::string& why);

// The rig file as read from its directory, to be replaced.
struct RigFileOnDisk {
    bool present = false;
    std::string text;
    struct stat st {};
};

// Writes text as directory's rig file in place of disk's: the old one kept
// beside it as cablerig.toml.YYYYmmdd-HHMMSS.old (named oldName, never over
// another), the new one written whole under a temporary name, flushed and
// renamed into place. Refused when the file on disk is no longer disk's
// (changed while what (the fit, the walk) ran: that change would be lost).
// false with why; the rig file is then as it was.
bool replaceRigFile(const std::string& directory, const RigFileOnDisk& disk,
                    const std::string& text, const char* what, std::string& oldName,
                    std::string& why);
