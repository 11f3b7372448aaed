// The calibration's marks: "the effector stands on mark k, at X, Y, Z on the
// mat", each kept with the controller's exact cable counts there, in the
// marks file CablerigMarks.txt of the controller's working directory
// (docs/calibration.md, "The marks file", is its normative format). Part of
// the sender library: cablerig-send --mark and the pendant record a mark
// through recordMark, cablerig-calibrate reads them with readMarks.
//
// A mark is what the controller counted at rest: taken from its status
// while it is idle, its position confirmed (its counts measured from a
// homing at home), its rig the one on disk, in the senders' turn, so that no
// command of another sender moves the effector between the look and the
// record. Every count is measured from a homing; a winch jog or a restart
// homes anew, and the marks of an earlier homing do not belong with those
// after it: the first mark of a new homing moves them aside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/config.h"

namespace marks {

struct Mark {
    int point = 0;                          // 1..MarkPointMax, the user's number
    double at_mm[3] = {};                   // the mark's X, Y, Z on the mat (mm)
    double lengths_steps[CableCount] = {};  // the controller's cable lengths 1..3 there (steps)
    std::string rigHash;  // the rig's settings hash, 16 hex digits (status rig.hash)
    std::string homing;   // the homing the counts are measured from (status homing.id)
};

// The marks file's text for marks, in the order of their point numbers.
std::string formatMarks(std::vector<Mark> marks);

// Reads a marks file's text (name for the messages). false with why ("NAME
// line 4: ...") when a line is not as the format says, or a point appears
// twice within one homing.
bool parseMarks(const std::string& text, const std::string& name, std::vector<Mark>& out,
                std::string& why);

enum class MarksRead { Ok, Missing, Malformed, Unreadable };

// directory's marks file; Missing when there is none (no mark yet).
MarksRead readMarks(const std::string& directory, std::vector<Mark>& out, std::string& why);

// The marks of the homing of the newest line's mark (the file's last
// homing): the ones a fit takes; the others are of an earlier homing.
std::vector<Mark> marksOfLastHoming(const std::vector<Mark>& all);

enum class MarkOutcome {
    Recorded,      // a new point
    Replaced,      // the point was marked before in this homing: its record is replaced
    Removed,       // removeMark: the point's record is gone
    Refused,       // detail says why; nothing was written
    NoController,  // no controller runs in the directory: there are no counts to take
    Busy,          // another sender held the turn, or a command waited, for the whole wait
    Interrupted,   // the caller asked to stop waiting for the turn
    FileError,     // the status or the marks file could not be read or written
};

struct MarkReport {
    MarkOutcome outcome = MarkOutcome::FileError;
    std::string detail;  // why, for every outcome but Recorded, Replaced and Removed
    Mark mark;           // the mark recorded, or removed
    Mark replaced;       // Replaced: the record it replaces
    // Where the rig in effect puts the effector by those counts (mm, its
    // home frame), for a look at a typing slip (the wrong point, a sign).
    bool cablePositionKnown = false;
    double cablePosition_mm[3] = {};
    // Marks of an earlier homing moved aside to MarksOldFileName by this
    // record, and the marks of this homing now in the file.
    int movedAside = 0;
    int marksOfHoming = 0;
};

struct MarkOptions {
    std::string directory = ".";
    // Longest wait for the senders' turn (s; 0: for ever).
    double turnTimeout_s = 10.0;
    std::function<bool()> interrupted;  // polled while waiting; may be empty
};

// "The effector stands on point `point`, at at_mm on the mat": records the
// controller's cable counts there. Refused unless a controller runs, idle,
// its position confirmed, its homing named, its rig the file on disk's, and
// the point and coordinates valid.
MarkReport recordMark(int point, const double at_mm[3], const MarkOptions& options);

// Removes point's record from the marks of the file's last homing (the set
// a fit takes), in the senders' turn as well. Refused when there is none.
MarkReport removeMark(int point, const MarkOptions& options);

}  // namespace marks
