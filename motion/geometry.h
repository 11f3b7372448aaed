// The rig's fixed geometry, pure: the anchors and the length of a cable.
//
// Frame: X and Y horizontal, Z vertical, origin at the effector's home under
// the centre of the three winch anchors, anchors at positive Z. Every
// Cartesian coordinate and cable length is in winch motor steps; one
// millimetre is rig().stepsPerMm steps (common/rig.h).
#pragma once

#include <array>
#include <cstdint>

#include "common/rig.h"

struct Point {
    double x, y, z;
};

// ---- Pure -------------------------------------------------------------------------

// The three anchors of the rig in effect, in steps: its anchors_mm scaled to
// steps, each coordinate exactly once (the default rig's: an equilateral
// triangle with 895 mm sides centred on the Z axis, 340.93 mm above the
// origin). Anchor i holds cable i+1.
std::array<Point, CableCount> anchorPositions(const Rig& r = rig());

// Distance in steps from an anchor to the effector at (x, y, z):
// sqrt((dx^2 + dy^2) + dz^2), not truncated.
double cableDistance(const Point& anchor, double x, double y, double z);

// Cable length in steps from an anchor to the effector at (x, y, z):
// cableDistance truncated toward zero (never rounded up).
double cableLength(const Point& anchor, double x, double y, double z);
