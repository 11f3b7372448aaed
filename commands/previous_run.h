// What the last run left behind, taken over at start-up (docs/operation.md,
// "Start-up"): the command file it took and did not finish, and the
// position it saved (saved_state.h).
#pragma once

#include "commands/saved_state.h"

struct PreviousRun {
    bool known;  // a state file was read
    SavedState state;
};

enum class SetAside { Nothing, Done, Failed };

// Before the status's first word: reads the state file and sets aside the
// command file the last run took and did not finish, so it never runs
// again: moved to InterruptedCommandFileName, said on standard error and
// listed in the status. Failed: it could be neither moved nor removed (said
// on standard error): the controller must not start, or it would run it.
SetAside takeOverCommandFile(PreviousRun& previous);

// After the home lengths are set: where the last run ended away from home,
// or in the middle of a command, says so on standard error and marks the
// position unconfirmed; or, with ResumeAtSavedPosition, for a last run that
// ended cleanly, takes its position over (cables, tilt and phases, servos,
// commanded X, Y, Z). Nothing on standard output.
void takeOverPosition(const PreviousRun& previous);
