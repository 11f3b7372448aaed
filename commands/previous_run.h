// What the last run left behind, taken over at start-up (docs/operation.md,
// "Start-up"): the command file it took and did not finish, and the
// position it saved (saved_state.h).
#pragma once

#include "commands/saved_state.h"

// How far the state file the last run left can be trusted.
enum class PreviousEnd {
    None,  // there is none: nothing is known of a last run
    // It cannot be read exactly, or another user could have written it:
    // neither where the last run left the effector nor whether it finished
    // its command is known.
    Unreadable,
    // Read, but written in another boot by a run that did not end in order
    // (a power cut or a reset while it ran): its last versions may not have
    // reached the disk, so the file may be older than what that run did.
    Lost,
    Exact,  // read, and the last word of its run as far as it goes
};

struct PreviousRun {
    PreviousEnd end = PreviousEnd::None;
    SavedState state;  // with end Lost or Exact
    char why[160];     // with end Unreadable: why, in words
};

enum class SetAside { Nothing, Done, Failed };

// Before the status's first word: reads the state file and sets aside the
// command file that may have run already, so it never runs again: the one
// the last run took and did not finish, or, when the state file cannot be
// trusted for that (Unreadable, Lost), whichever regular file is under the
// name. Moved to InterruptedCommandFileName, said on standard error and
// listed in the status. Failed: it could be neither moved nor removed (said
// on standard error): the controller must not start, or it would run it.
SetAside takeOverCommandFile(PreviousRun& previous);

// After the home lengths are set: where the last run ended away from home,
// in the middle of a command, under another rig or unknown, says so on
// standard error and marks the position unconfirmed; or, with
// ResumeAtSavedPosition, for a last run that ended cleanly under this rig
// with a position this rig can have, takes its position over (cables, tilt
// and phases, servos, commanded X, Y, Z). Nothing on standard output.
void takeOverPosition(const PreviousRun& previous);
