// The moves of the step-timing benchmark and how one of them is run and
// measured: the rig is put where the move starts, the product's or the
// baseline's MoveToCoordinates runs in this process on the simulator backend
// with the real clock, and the recorded edges become figures.
//
//   single    cable 1 alone, 2000 steps (set 2000 short, then a move home)
//   densest   3820 steps straight up from the origin: the three cables
//             shorten by 2000 steps each, three winch pulses every slot
//   diagonal  origin to (2400, -1700, 1300), servos 120, 45, 150: cables
//             +1798, -2076, -1667, tilts -18, +26, servos +30, -45, +60
//   short     200 moves of 1 to 10 steps on the three cables
//
// A smoke run uses about a tenth of each.
#pragma once

#include <cstdint>
#include <cstdio>

#include "figures.h"
#include "motion/kinematics.h"

namespace bench {

enum MoveKind { Single, Densest, DiagonalMove, Short, MoveKindCount };
extern const char* const MoveKeys[MoveKindCount];
extern const char* const MoveLabels[MoveKindCount];

enum class Impl { Baseline, Product };

// Sizes: 0 full, 1 smoke.
int movesOf(MoveKind kind, int size);

// Puts the rig where move `index` of `kind` starts and returns its target.
Pose prepare(MoveKind kind, int index, int size);

// The controller's own standard output goes to an in-memory file from here
// on (nothing is written on the timed path); the returned stream is the
// original standard output, for the report. nullptr: it could not be set up.
FILE* captureControllerOutput();

// Hardware calls made before the end of the timed phase, by kind.
struct AuditCounts {
    std::uint64_t pulses = 0;  // winch step pulses
    std::uint64_t tilts = 0;   // tilt steps
    std::uint64_t servos = 0;  // servo degrees
    // Pin writes, and the seam calls that made them (hw::writePin,
    // hw::writePins): the kernel backend's set-values system calls, one per
    // call, where it made one per write before the writes were batched.
    std::uint64_t pinWrites = 0;
    std::uint64_t pinCalls = 0;
};

// Runs one move and adds what it measured to acc (when given) and to counts
// (when given). audit: the probe brackets the timed phase for strace.
void runMove(Impl impl, const Pose& target, bool audit, Accum* acc, AuditCounts* counts);

}  // namespace bench
