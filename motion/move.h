// The coordinated move: every axis from where it stands to its target, all
// eight starting together and arriving together.
//
//   planning   computeMoveTargets (kinematics.h) from the pose and the axis
//              positions as they stand; prints the two opening lines. Then
//              the move's schedule (move_schedule.h): the longest axis one
//              step every MoveStepPeriod_us, every other moving axis every
//              (MoveStepPeriod_us * maxSteps) / |delta| us, through the
//              ramp's warp where the ramp is on; a straight line split into
//              segments first. All of it before the clock starts.
//   timed      the schedule played through the seam's one loop
//              (actuators/player.h, hw::playWindow): each event at its time
//              on the phase clock. An event later than its late bound (a
//              quarter of the shortest interval, at least LateFloor_us)
//              moves the phase clock on by its delay for every axis
//              together, instead of catching up: the move ends that much
//              later, no two steps of an axis come closer than 3/4 of its
//              interval, and the late event is counted (lastMoveTiming) and
//              reported on standard error at the end of the move. A
//              lateness within the bound is absorbed within a few steps.
//              Nothing is printed. A hold waits in the loop; with the ramp
//              on the rest is planned afresh at the resume, from the start
//              rate.
//   settle     each axis in turn is stepped onto its target at its own slow
//              pace, one log line per step. The timed phase makes every
//              step itself, so this finds nothing to do; it stays as the
//              guarantee that every axis ends on its target.
//   The timed and settle phases run at real-time priority (hardware.h).
//   end        currentX..currentZ are set to the pose's x, y, z.
//
// The immediate stop (hardware.h) ends the move before its next step, in
// either phase: the axes stay where they are, their positions exact, and
// currentX..currentZ keep the last completed target.
//
// docs/wiring.md has the step timing on the wire, docs/step-timing.md the
// measurements.
#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "motion/kinematics.h"
#include "motion/move_clock.h"
#include "motion/position.h"

// The pose the machine was last commanded to: currentX..currentZ and the
// servo angles.
Pose currentPose();

// planMove from the machine state, with the two opening log lines of a move.
MoveTargets computeMoveTargets(const Pose& target);

// The coordinated move. Blocks to the end: Done, or Stopped by the immediate
// stop.
Outcome MoveToCoordinates(const Pose& target);

// The late passes (and the first shifts) of the last MoveToCoordinates, also
// one the immediate stop ended; zero before the first.
const MoveTiming& lastMoveTiming();
