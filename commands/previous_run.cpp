#include "commands/previous_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "actuators/drivers.h"
#include "commands/files.h"
#include "commands/identity.h"
#include "commands/parse.h"
#include "commands/rig_file.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/rig.h"
#include "common/text_escape.h"
#include "hardware/hardware.h"
#include "motion/kinematics.h"
#include "motion/position.h"
#include "motion/stretch.h"
#include "motion/workspace.h"

namespace {

std::string shownBytes(const char* bytes, std::size_t length) {
    const std::size_t kept = length < StatusLineBytes ? length : StatusLineBytes;
    return "'" + escapedBytes(std::string(bytes, kept), EscapeStyle::Terminal) + "'";
}

// The command under way in words: "'X,2000\r'", "'REPLAY\r' (record 2 of 5)".
std::string underWay(const SavedState& s) {
    std::string words = shownBytes(s.line, s.lineBytes);
    if (s.replayRecord > 0) {
        words += " (record " + std::to_string(s.replayRecord) + " of " +
                 std::to_string(s.replayRecords) + " of the replay)";
    }
    return words;
}

// The motion queue's request under way in words, or "" for none.
std::string queueUnderWay(const SavedState& s) {
    if (s.queueRequest == 0) return "";
    std::string words = "the motion queue's request " + std::to_string(s.queueRequest);
    if (s.queueLine > 0) words += " (source line " + std::to_string(s.queueLine) + ")";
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

// The rig in effect is the one the state was written under. A state of an
// older controller names none: Unknown.
enum class SameRig { Yes, No, Unknown };

SameRig sameRig(const SavedState& s) {
    if (!s.hasRig) return SameRig::Unknown;
    return s.rig == rigInEffectHash() ? SameRig::Yes : SameRig::No;
}

// Why the saved position is not one the rig in effect can take over, or "":
// every value within what its moves make, so that no move from it can be
// of a size no move of this rig has (a cable length of 2 m where the rig
// allows 1, a servo angle its pulse rule has no width for).
std::string outsideTheRig(const SavedState& s) {
    const Rig& r = rig();
    const double cableMax_steps = r.cableLengthMax_mm * r.stepsPerMm;
    const double tiltMax_steps = DegreesPerHalfTurn * r.tiltStepsPerDegree;
    char words[200];
    for (std::size_t i = 0; i < CableCount; ++i) {
        if (s.cables[i] < 1.0 || s.cables[i] > cableMax_steps) {
            std::snprintf(words, sizeof words,
                          "cable %zu's length of %.0f steps is not within 1 to %.0f steps", i + 1,
                          s.cables[i], std::floor(cableMax_steps));
            return words;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (std::fabs(s.tilt[i]) > tiltMax_steps) {
            std::snprintf(words, sizeof words,
                          "tilt P%d's position of %.0f steps is more than a half turn from its "
                          "zero",
                          i + 1, s.tilt[i]);
            return words;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (s.servos[i] < r.servoMin_deg || s.servos[i] > r.servoMax_deg) {
            std::snprintf(words, sizeof words,
                          "servo %d's angle of %ld degrees is not within %d to %d", i + 3,
                          long{s.servos[i]}, r.servoMin_deg, r.servoMax_deg);
            return words;
        }
    }
    const WorkspaceVerdict verdict =
        workspaceVerdict(s.commanded[0], s.commanded[1], s.commanded[2], Anchors);
    if (verdict.limit != WorkspaceLimit::Inside) {
        char limit[160];
        describeWorkspaceVerdict(verdict, limit, sizeof limit);
        std::snprintf(words, sizeof words, "the commanded X=%ld, Y=%ld, Z=%ld",
                      long{s.commanded[0]}, long{s.commanded[1]}, long{s.commanded[2]});
        return words + std::string(" is outside the workspace: ") + limit;
    }
    return "";
}

// The jogs that take the effector home from where the last run left it, as
// the commands that make them: each winch by the steps between its cable's
// saved length and its home length (a negative n shortens the cable), then
// each tilt motor back to its zero; with each winch jog's length in mm.
// Right only if nothing has moved since: the drivers hold no torque between
// runs. "" when nothing is to be jogged.
struct JogsHome {
    std::string commands;  // "M1,-2963 M2,-157 M3,2812"
    std::string cables;    // "-36.0, -1.9, +34.2 mm"
};
JogsHome jogsHome(const SavedState& s) {
    JogsHome jogs;
    std::string tilts;
    int tilt = 0;
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        if (row.kind == AxisKind::Winch) {
            const double n = axisPosition(static_cast<Axis>(a)) - s.cables[row.index];
            char mm[32];
            std::snprintf(mm, sizeof mm, "%+.1f", tenthsOfMm(n));
            jogs.cables += (jogs.cables.empty() ? "" : ", ") + std::string(mm);
            if (n != 0.0) {
                jogs.commands += (jogs.commands.empty() ? "" : " ") + std::string(row.name) + "," +
                                 std::to_string(std::lround(n));
            }
        } else if (row.kind == AxisKind::Tilt) {
            const double n = -s.tilt[tilt++];
            if (n != 0.0) {
                tilts += (tilts.empty() ? "" : " ") + std::string(row.name) + "," +
                         std::to_string(std::lround(n));
            }
        }
    }
    jogs.cables += " mm";
    if (!tilts.empty()) jogs.commands += (jogs.commands.empty() ? "" : " ") + tilts;
    return jogs;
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

// Moves the file under the command file's name aside (or removes it where
// it cannot be moved). what: the file's line and where it came from, for
// standard error.
SetAside setAside(const std::string& what) {
    if (rename(CommandFileName, InterruptedCommandFileName) == 0) {
        std::fprintf(stderr, "cablerig: %s %s: not run again; moved to %s\n", CommandFileName,
                     what.c_str(), InterruptedCommandFileName);
        return SetAside::Done;
    }
    const int error = errno;
    if (unlink(CommandFileName) == 0) {
        std::fprintf(stderr,
                     "cablerig: %s %s: not run again; it cannot be moved to %s (%s), so it was "
                     "removed\n",
                     CommandFileName, what.c_str(), InterruptedCommandFileName,
                     std::strerror(error));
        return SetAside::Done;
    }
    std::fprintf(stderr,
                 "cablerig: %s %s; it can be neither moved aside (%s) nor removed (%s): not "
                 "started, so that it does not run again\n",
                 CommandFileName, what.c_str(), std::strerror(error), std::strerror(errno));
    return SetAside::Failed;
}

// With the last run's end unknown: whatever regular file is under the
// command file's name may be one that run took, so it is set aside unread
// but for its line (for the status and the message).
SetAside setAsideWhateverIsThere(const char* whyUnknown) {
    FileIdentity file{};
    if (!identityOfName(CommandFileName, file) || !S_ISREG(file.mode)) {
        return SetAside::Nothing;  // none, or a name the service never runs
    }
    // Its line, where it can be read now (a writer's lease, no descriptor
    // free: it is set aside all the same, unread).
    static CommandLine line;  // 1 KB: kept off the stack
    std::size_t length = 0;
    struct stat st {};
    OpenFailure failure = OpenFailure::None;
    const int fd = openRegularFile(CommandFileName, O_RDONLY, st, failure);
    if (fd >= 0) {
        identityOfDescriptor(fd, file);
        if (FILE* in = fdopen(fd, "r")) {
            length = readCommandLine(in, line);
            std::fclose(in);
        } else {
            close(fd);
        }
    }
    statusInterrupted(file, line, length);
    return setAside("holds " + shownBytes(line, length) +
                    ", which the last controller may have taken (" + whyUnknown +
                    "): whether it ran is not known");
}

}  // namespace

SetAside takeOverCommandFile(PreviousRun& previous) {
    previous = PreviousRun{};
    if (!hw::keepsStateFile()) return SetAside::Nothing;
    switch (readSavedState(previous.state, previous.why, sizeof previous.why)) {
        case SavedRead::Missing:
            return SetAside::Nothing;
        case SavedRead::Unreadable:
            previous.end = PreviousEnd::Unreadable;
            std::fprintf(stderr,
                         "cablerig: %s cannot be taken at its word (%s): where the last run left "
                         "the effector, and whether it finished its command, are not known\n",
                         StateFileName, previous.why);
            statusPositionUnconfirmed("the state file of the last run cannot be read");
            return setAsideWhateverIsThere("its state file cannot be read");
        case SavedRead::Read:
            break;
    }
    const SavedState& s = previous.state;
    // The page cache outlives a kill, not a power cut: a run of another
    // boot that did not end in order may have done more than its file says.
    // A format-1 file was flushed at every command taken, and says no boot.
    const bool sameBoot = s.boot[0] != '\0' && std::strcmp(s.boot, currentBootId()) == 0;
    if (s.format >= 2 && !s.ended && !sameBoot) {
        previous.end = PreviousEnd::Lost;
        return setAsideWhateverIsThere(
            "it did not end, and the machine was reset or lost power "
            "since");
    }
    previous.end = PreviousEnd::Exact;
    if (!s.underWay) return SetAside::Nothing;
    // The directory's lock is ours, so the controller that wrote this has
    // ended; a file still under the name that is the one it took (same file,
    // same line) would run a second time.
    FileIdentity now{};
    if (!identityOfName(CommandFileName, now) || !sameFile(now, s.file)) return SetAside::Nothing;
    statusInterrupted(s.file, s.line, s.lineBytes);
    return setAside("holds " + underWay(s) + ", which the last controller (process " +
                    std::to_string(s.pid) +
                    ") took and did not finish (it was killed, crashed or lost power)");
}

void takeOverPosition(const PreviousRun& previous) {
    if (previous.end == PreviousEnd::None || previous.end == PreviousEnd::Unreadable) return;
    const SavedState& s = previous.state;
    // Killed while a move, a jog or the self-test stepped: the steps made
    // since the save are not known.
    const bool lost = s.moving;
    const SameRig rigIs = sameRig(s);
    const bool clean = previous.end == PreviousEnd::Exact && !lost && s.confirmed;
    const bool resuming = rig().resumeAtSavedPosition;
    // A position is taken over only from the rig that saved it, and only
    // one this rig can have.
    const std::string outside = clean && rigIs == SameRig::Yes ? outsideTheRig(s) : "";
    if (clean && rigIs == SameRig::Yes && outside.empty() && resuming) {
        resume(s);
        std::fprintf(stderr,
                     "cablerig: resuming at the position the last run (process %ld) saved: cables "
                     "%.0f, %.0f, %.0f steps, tilt %.0f, %.0f, commanded X=%ld, Y=%ld, Z=%ld\n",
                     s.pid, s.cables[0], s.cables[1], s.cables[2], s.tilt[0], s.tilt[1],
                     long{s.commanded[0]}, long{s.commanded[1]}, long{s.commanded[2]});
        return;
    }
    // Home is home, whoever wrote that: unless the file says another rig
    // wrote it, whose steps are not this one's.
    if (clean && rigIs != SameRig::No && !resuming && atHome(s)) return;

    const Point at = effectorAtCableLengths(Anchors, s.cables);
    char where[220];
    if (std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z)) {
        std::snprintf(where, sizeof where,
                      "cables %.0f, %.0f, %.0f steps, tilt %.0f, %.0f (the cables put the effector "
                      "at X=%.1f, Y=%.1f, Z=%.1f mm)",
                      s.cables[0], s.cables[1], s.cables[2], s.tilt[0], s.tilt[1], tenthsOfMm(at.x),
                      tenthsOfMm(at.y), tenthsOfMm(at.z));
    } else {
        std::snprintf(where, sizeof where,
                      "cables %.0f, %.0f, %.0f steps, tilt %.0f, %.0f (no point of this rig has "
                      "these cable lengths)",
                      s.cables[0], s.cables[1], s.cables[2], s.tilt[0], s.tilt[1]);
    }
    std::string how;
    std::string why = "the last run ended away from home";
    // Where it ended is known only for a run that knew where it stood, on
    // this rig, and was not stepping: then the jogs back from there can be
    // named.
    JogsHome jogs;
    if (previous.end == PreviousEnd::Lost) {
        how = std::string("did not end: the machine was reset or lost power while it ran, and ") +
              "where it left the effector is not known (its last saved position: " + where + ")";
        why = "the last run was cut off by a reset or a power cut";
    } else if (lost) {
        const std::string during = s.underWay           ? "a move of " + underWay(s)
                                   : s.queueRequest > 0 ? queueUnderWay(s) +
                                                              ", which did not finish (the queue "
                                                              "starts empty: nothing of it runs "
                                                              "again)"
                                                        : "the start-up self-test";
        how = "ended in the middle of " + during +
              ": where the effector stopped is not known (before that move: " + where + ")";
        why = "the last run ended in the middle of a move";
    } else if (rigIs == SameRig::No) {
        char hashes[80];
        std::snprintf(hashes, sizeof hashes, "settings hash %016" PRIx64 ", this run's %016" PRIx64,
                      s.rig, rigInEffectHash());
        how = std::string("ran another rig (") + hashes +
              "), whose steps are not this one's; it ended at " + where;
        why = "the last run ran another rig";
    } else if (!s.confirmed) {
        how = std::string("ended with its position still unconfirmed, at ") + where;
        why = "the last run ended unconfirmed";
    } else if (resuming && rigIs == SameRig::Unknown) {
        how = std::string(
                  "left a state file that names no rig (an older controller's), so its "
                  "position is not taken over: ") +
              where;
        why = "the last run's state file names no rig";
    } else if (resuming) {
        how = "saved a position this rig cannot have (" + outside +
              "), so it is not taken over: " + where;
        why = "the saved position is not one this rig can have";
    } else {
        how = s.underWay ? "ended during " + underWay(s) +
                               ", between two of its moves, away from home: " + where
                         : std::string("ended away from home: ") + where;
        jogs = jogsHome(s);
        char place[96];
        std::snprintf(place, sizeof place,
                      ", where its cables put the effector at X=%.1f, Y=%.1f, Z=%.1f mm",
                      tenthsOfMm(at.x), tenthsOfMm(at.y), tenthsOfMm(at.z));
        why += place;
    }
    std::string back;
    if (!jogs.commands.empty()) {
        back = "; if nothing has moved since, the jogs " + jogs.commands + " (cables " +
               jogs.cables + ") take it home";
    }
    std::fprintf(stderr,
                 "cablerig: the last run (process %ld) %s; this run assumes the effector at home: "
                 "its position is unconfirmed until a winch jog homes it (M1,0 says it is at "
                 "home)%s\n",
                 s.pid, how.c_str(), back.c_str());
    statusPositionUnconfirmed((why + back).c_str());
}
