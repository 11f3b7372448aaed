// STORE, DELETEALL and REPLAY over the positions file coordinates.rig
// (docs/protocol.md has its format).
#pragma once

#include <cstdint>

#include "common/outcome.h"

// Servo-5 angle of the last replayed record, kept across replays: a record
// walks servo 5 to its angle before the move only when it differs from this.
extern std::int32_t previousS5;

// Start-up: nothing replayed yet (previousS5 at the start angle).
void startReplayMemory();

// STORE: append the current position. Stopped when the immediate stop or an
// abort cut short its wait for the file's lock (nothing stored); every other
// failure is said on standard error and leaves the line going on (Done).
Outcome storePosition();
void deleteAllPositions();  // DELETEALL: delete the positions file
// REPLAY: move through the positions file. The immediate stop ends it at its
// next step or pause (Stopped): the rest of the file is not echoed, and
// "...done!" is not printed.
Outcome replayPositions();
