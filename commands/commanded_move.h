// Every coordinated move that a command makes goes through here: the
// workspace warning, the status at the move's start and end, and the move.
#pragma once

#include "common/outcome.h"
#include "motion/kinematics.h"

// The move to target. context goes before the move's description in the
// status ("record 2 of 5 of the replay: "), "" for none. A target outside
// the workspace is moved to all the same, after a warning on standard error.
Outcome commandedMove(const Pose& target, const char* context);
