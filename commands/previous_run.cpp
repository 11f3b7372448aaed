/*
 * Picks up from the state the last controller saved, in two steps that must run in order.
 * takeOverCommandFile reads that state into a PreviousRun and gets a command file that was taken
 * but not finished out of the way, so that it does not run twice. takeOverPosition then works from
 * the same PreviousRun: it loads the saved position into the axes, accepts that the run ended at
 * home, or reports the position as unconfirmed. Without a readable state it does nothing.
 */
#include "commands/previous_run.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "actuators/drivers.h"
#include "commands/identity.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/rig.h"
#include "common/text_escape.h"
#include "motion/kinematics.h"
#include "motion/position.h"

namespace {

// The saved byte count is cut to the size of the array, so a larger count cannot read past it.
// Building the string from a count also keeps any NUL byte inside the line.
std::string shownLine(const SavedState& s) {
    const std::size_t kept = s.lineBytes < sizeof s.line ? s.lineBytes : sizeof s.line;
    return "'" + escapedBytes(std::string(s.line, kept), EscapeStyle::Terminal) + "'";
}

// The command under way in words: "'X,2000\r'", "'REPLAY\r' (record 2 of 5)".
std::string underWay(const SavedState& s) {
    std::string words = shownLine(s);
    // Replay records count from 1, so 0 means that no record was being run.
    if (s.replayRecord > 0) {
        words += " (record " + std::to_string(s.replayRecord) + " of " +
                 std::to_string(s.replayRecords) + " of the replay)";
    }
    return words;
}

// Millimetres to one decimal, with no "-0.0" for a value that rounds to zero.
double tenthsOfMm(double steps) {
    const double r = std::round(steps / rig().stepsPerMm * 10.0) / 10.0;
    // -0.04 mm becomes -0.4 tenths and rounds to -0.0, which compares equal to 0.0 and so comes
    // back as plain 0.0.
    return r == 0.0 ? 0.0 : r;
}

// Home is whatever the winch axes hold at the time of the call, so this has to be asked before
// resume or a move changes them. The comparison is exact, and the servo angles play no part in it.
bool atHome(const SavedState& s) {
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        if (row.kind == AxisKind::Winch &&
            s.cables[row.index] != axisPosition(static_cast<Axis>(a))) {
            return false;
        }
    }
    return s.tilt[0] == 0.0 && s.tilt[1] == 0.0;
}

// Overwrites the axes' state with the saved one. row.index counts within one kind of axis, so it
// indexes cables for a winch and servos for a servo.
void resume(const SavedState& s) {
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        const Axis axis = static_cast<Axis>(a);
        if (row.kind == AxisKind::Winch) setAxisPosition(axis, s.cables[row.index]);
        if (row.kind == AxisKind::Servo) {
            *row.angle = s.servos[row.index];
            // The angle is written first, since holdServo is given only the axis.
            holdServo(axis);
        }
    }
    AngleP1 = s.tilt[0];
    AngleP2 = s.tilt[1];
    MotorP1Step = s.phases[0];
    MotorP2Step = s.phases[1];
    currentX = s.commanded[0];
    currentY = s.commanded[1];
    currentZ = s.commanded[2];
}

}  // namespace

// Nothing means there was no unfinished command file to deal with, Done that it no longer has the
// command name, Failed that it still has it and must not be started. previous.known is set on each
// path, for takeOverPosition.
SetAside takeOverCommandFile(PreviousRun& previous) {
    char why[128] = "";
    switch (readSavedState(previous.state, why, sizeof why)) {
        case SavedRead::Read:
            previous.known = true;
            break;
        case SavedRead::Missing:
            previous.known = false;
            // No saved state is no fault, so unlike the malformed case it raises no message and
            // leaves the position status alone.
            return SetAside::Nothing;
        case SavedRead::Malformed:
            // Nothing can be told of the last run: the position is assumed,
            // as it is after a run that left no state.
            std::fprintf(
                stderr, "cablerig: %s cannot be read (%s): where the last run ended is not known\n",
                StateFileName, why);
            previous.known = false;
            statusPositionUnconfirmed("the state file of the last run could not be read");
            return SetAside::Nothing;
    }
    const SavedState& s = previous.state;
    if (!s.underWay) return SetAside::Nothing;
    // The directory's lock is ours, so the controller that wrote this has
    // ended; a file still under the name that is the one it took (same file,
    // same line) would run a second time.
    FileIdentity now{};
    // Another file under the name is a new command: it stays where it is.
    if (!identityOfName(CommandFileName, now) || !sameFile(now, s.file)) return SetAside::Nothing;
    // Reported before the file is touched, so the status has it however the move or removal turns
    // out.
    statusInterrupted(s.file, s.line, s.lineBytes);
    const std::string what = underWay(s);
    if (rename(CommandFileName, InterruptedCommandFileName) == 0) {
        std::fprintf(stderr,
                     "cablerig: %s holds %s, which the last controller (process %ld) took and did "
                     "not finish (it was killed, crashed or lost power): not run again; moved to "
                     "%s\n",
                     CommandFileName, what.c_str(), s.pid, InterruptedCommandFileName);
        return SetAside::Done;
    }
    // Kept because unlink may overwrite errno, and the messages below give the reason the rename
    // failed.
    const int error = errno;
    if (unlink(CommandFileName) == 0) {
        std::fprintf(
            stderr,
            "cablerig: %s holds %s, which the last controller (process %ld) took and did "
            "not finish: not run again; it cannot be moved to %s (%s), so it was removed\n",
            CommandFileName, what.c_str(), s.pid, InterruptedCommandFileName, std::strerror(error));
        return SetAside::Done;
    }
    std::fprintf(stderr,
                 "cablerig: %s holds %s, which the last controller (process %ld) took and did not "
                 "finish; it can be neither moved aside (%s) nor removed (%s): not started, so "
                 "that it does not run again\n",
                 CommandFileName, what.c_str(), s.pid, std::strerror(error), std::strerror(errno));
    return SetAside::Failed;
}

void takeOverPosition(const PreviousRun& previous) {
    if (!previous.known) return;
    const SavedState& s = previous.state;
    // Killed while a move or jog stepped: the steps made since the save are
    // not known.
    const bool lost = s.underWay && s.moving;
    // The saved position is loaded only if no steps were lost, it was confirmed, and the rig's
    // settings ask for it.
    if (!lost && s.confirmed && rig().resumeAtSavedPosition) {
        resume(s);
        std::fprintf(stderr,
                     "cablerig: resuming at the position the last run (process %ld) saved: cables "
                     "%.0f, %.0f, %.0f steps, tilt %.0f, %.0f, commanded X=%ld, Y=%ld, Z=%ld\n",
                     s.pid, s.cables[0], s.cables[1], s.cables[2], s.tilt[0], s.tilt[1],
                     long{s.commanded[0]}, long{s.commanded[1]}, long{s.commanded[2]});
        return;
    }
    // The home position this run assumes is then right, so there is nothing to report.
    if (!lost && s.confirmed && atHome(s)) return;

    const Point at = forwardKinematics(Anchors, s.cables);
    char where[200];
    std::snprintf(where, sizeof where,
                  "cables %.0f, %.0f, %.0f steps, tilt %.0f, %.0f (the cables put the effector at "
                  "X=%.1f, Y=%.1f, Z=%.1f mm)",
                  s.cables[0], s.cables[1], s.cables[2], s.tilt[0], s.tilt[1], tenthsOfMm(at.x),
                  tenthsOfMm(at.y), tenthsOfMm(at.z));
    std::string how;
    const char* why = "the last run ended away from home";
    // The order matters: after a move cut short the saved figures describe the position before it,
    // whatever the confirmed flag says. Past the first two cases, a command under way was not
    // moving when the state was saved.
    if (lost) {
        how = "ended in the middle of a move of " + underWay(s) +
              ": where the effector stopped is not known (before that move: " + where + ")";
        why = "the last run ended in the middle of a move";
    } else if (!s.confirmed) {
        how = std::string("ended with its position still unconfirmed, at ") + where;
        why = "the last run ended unconfirmed";
    } else if (s.underWay) {
        how =
            "ended during " + underWay(s) + ", between two of its moves, away from home: " + where;
    } else {
        how = std::string("ended away from home: ") + where;
    }
    std::fprintf(stderr,
                 "cablerig: the last run (process %ld) %s; this run assumes the effector at home: "
                 "its position is unconfirmed until a winch jog homes it (M1,0 says it is at "
                 "home)\n",
                 s.pid, how.c_str());
    statusPositionUnconfirmed(why);
}
