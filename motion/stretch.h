// Stretch compensation: the cable lengths to command so that the cables,
// stretched by the load, hold the effector where the plan wants it, and the
// inverse, where commanded lengths hold it (docs/calibration.md). Pure but
// for the rig in effect, which says whether the compensation is on.
//
// The home lengths are the anchors' distances from the home, the effector
// hanging there: its cables already stretched by the home's tensions. The
// position variables count each cable as stepped from that loaded length,
// so a target is commanded its distance less how much more the cable
// stretches there than at home; at home nothing changes.
#pragma once

#include <array>

#include "common/rig.h"
#include "motion/geometry.h"

// Whether the rig compensates the stretch: [cables] stretch on, with a
// weight and a stiffness to compute it from.
bool stretchCompensated(const Rig& r = rig());

// Each cable's compensation (steps) with the effector at `at` (anchors and
// point in steps): its stretch there less its stretch at home under the
// static tensions, the stiffness and the weight of the rig. 0 for each
// cable when the rig does not compensate, and where no tensions hold the
// load (its stretch there taken as 0, so only the home's counts).
void cableStretchCompensation_steps(const std::array<Point, CableCount>& anchors, const Point& at,
                                    double (&compensation_steps)[CableCount], const Rig& r = rig());

// The length (steps) to command to each cable for the effector at `at`
// (steps): its distance from its anchor less its compensation, truncated
// toward zero (never rounded up). With the compensation off, cableLength
// exactly. Every commanded cable length is this one: a move's targets, each
// point of a straight line's segments, each segment of a queued path.
void targetCableLengths(const std::array<Point, CableCount>& anchors, const Point& at,
                        double (&lengths_steps)[CableCount], const Rig& r = rig());

// The inverse: the point (steps) where the cables, at the given lengths
// (steps, as commanded), hold the effector once stretched. With the
// compensation off, forwardKinematics exactly; on, within well under a
// micrometre of the point whose targetCableLengths (before truncation) these
// are.
Point effectorAtCableLengths(const std::array<Point, CableCount>& anchors,
                             const double (&lengths_steps)[CableCount], const Rig& r = rig());
