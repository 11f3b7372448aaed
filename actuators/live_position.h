// The axis positions as the steps make them, for readers on other threads
// (the status writer shows a move's progress while it runs). The drivers
// note every step here; a reader takes a consistent copy of all eight axes.
//
// A sequence counter guards the copy (a seqlock): the writer, always the
// stepping thread, makes it odd, stores the axis, makes it even again; a
// reader retries while it is odd or changed under it. Writing is a few
// lock-free atomic stores, no system call and no allocation, cheap enough
// for every step of the timed phase; a reader never blocks the writer.
#pragma once

#include <cstdint>

#include "actuators/axes.h"

struct LivePositions {
    std::uint32_t steps;  // notes since start-up, modulo 2^31 (changes with every step event)
    double position[AxisCount];  // lengths and tilt positions (steps), servo angles (degrees)
};

// Notes the position variable of axis as it now stands. Stepping thread only.
void noteLivePosition(Axis axis);
// Notes the axes whose bits (1 << axis) are set, as one change: the axes of
// one step event.
void noteLivePositions(unsigned axes);
// Notes every axis (after a position was set other than by a step).
void noteAllLivePositions();

// A consistent copy; false when no copy could be taken in a few tries (the
// writer is stepping very fast: try again later).
bool readLivePositions(LivePositions& out);
