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

void storePosition();       // STORE: append the current position
void deleteAllPositions();  // DELETEALL: delete the positions file
// REPLAY: move through the positions file. The immediate stop ends it at its
// next step or pause (Stopped): the rest of the file is not echoed, and
// "...done!" is not printed.
Outcome replayPositions();
