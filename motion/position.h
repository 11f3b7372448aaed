// Where the machine stands: the anchors as placed at start-up and the
// commanded effector position (the machine state of the motion layer).
#pragma once

#include <array>
#include <cstdint>

#include "motion/geometry.h"

// The anchors, set once by initGeometry (M1X..M3Z of the machine's
// vocabulary are Anchors[0].x .. Anchors[2].z).
extern std::array<Point, CableCount> Anchors;

// Commanded effector position in steps: the target of the last completed
// move, or the origin at start and after a winch jog. Never derived from the
// cable lengths.
extern std::int32_t currentX, currentY, currentZ;

// Places the anchors. Called once, at start-up.
void initGeometry();

// Sets the three cable lengths to the whole part of each anchor's distance
// from the origin (50951 steps each in the default rig). Depends on the
// anchors alone.
void computeHomeLengths();

// After a command was aborted: the commanded position becomes the point the
// cable lengths give as stepped (forward kinematics, rounded to whole steps),
// so the next relative move starts where the effector stands.
void adoptCablePosition();

// A winch jog's re-homing: the effector is declared to stand at the origin,
// with the home cable lengths.
void rehomeAtOrigin();
