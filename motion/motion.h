// Motion: inverse kinematics and the coordinated move.
//
// A move takes every axis from where it stands to its target so that all
// eight start together and arrive together:
//
//   planning   computeMoveTargets: cable lengths from the anchors, tilt
//              positions from X, Y and the reference height, servo angles
//              clamped to 0..180, and maxSteps, the longest axis's count.
//              Prints the two opening lines. All before the clock starts.
//   timed      a busy loop on the move clock. The longest axis gets one step
//              slot every MoveStepPeriod_us, every other moving axis every
//              (MoveStepPeriod_us * maxSteps) / |delta| us, so all spread
//              their steps over the same MoveStepPeriod_us * maxSteps.
//              Drivers run with pause 0; nothing is printed.
//   settle     each axis in turn is stepped onto its target at its own slow
//              pace, one log line per step (none when the timed phase kept up).
//
// Axis order, everywhere: cable 1, cable 2, cable 3, tilt P1, tilt P2,
// servo 3, servo 4, servo 5.
//
// Widths: a target far outside the rig gives cable distances beyond 32 bits,
// so step deltas, maxSteps and every duration are 64-bit here; the clock is
// the hardware layer's monotonic 64-bit microseconds and never wraps.
#pragma once

#include <cstdint>

constexpr int AxisCount = 8;

// Time per step of the longest axis in the timed phase (2000 steps/s).
constexpr std::uint64_t MoveStepPeriod_us = 500;
// Added to an idle axis's interval so its first slot lies past the phase end.
constexpr std::uint64_t IdleAxisExtra_us = 1000;
// Driver pauses after each settle step.
constexpr std::int32_t WinchSettlePause_us = 500;
constexpr std::int32_t TiltSettlePause_us = 20000;

// Tilt reference height in millimetres: the tilt platform aims from this
// height above the origin.
constexpr double TiltReferenceHeight_mm = 373.0;
// The radians-to-degrees conversion uses this short pi on purpose: stored
// tilt positions were made with it.
constexpr double ShortPi = 3.1415927;
constexpr double DegreesPerHalfTurn = 180.0;
constexpr double TiltStepsPerDegree = 5.55555556;

// The plan of one move: targets of the eight axes and the longest count.
struct MoveTargets {
    double length1New, length2New, length3New;     // steps, whole numbers
    double AngleP1New, AngleP2New;                 // tilt steps, whole numbers
    std::int32_t ServoNew3, ServoNew4, ServoNew5;  // degrees, 0..180
    std::int64_t maxSteps;                         // largest |step delta|, >= 0
};

// ---- Pure kinematics ------------------------------------------------------------

// Tilt target in tilt steps for a horizontal coordinate (y for P1, x for P2)
// at height z: round(atan(coord / h) * 180 / pi * 5.55555556), halves away
// from zero, h = 373 mm in steps - z. The single-argument arctangent is
// intended: above the reference height the sign flips.
double tiltTarget(std::int32_t coord_steps, std::int32_t z_steps);

// Cable length to (x, y, z) from an anchor, truncated toward zero.
double cableTarget(double anchorX, double anchorY, double anchorZ, std::int32_t x, std::int32_t y,
                   std::int32_t z);

// Servo request clamped to 0..180.
std::int32_t clampServo(std::int32_t angle_deg);

// Signed whole steps from current to target (both whole numbers), 64-bit.
std::int64_t stepDelta(double target, double current);

// Step delta of every axis, in axis order, from the targets and the current
// values as they stand.
void stepDeltas(const MoveTargets& targets, std::int64_t (&deltas)[AxisCount]);

// The plan, from the machine state as it stands; prints nothing, changes
// nothing.
MoveTargets planMove(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                     std::int32_t s4, std::int32_t s5);

// ---- Move -------------------------------------------------------------------------

// planMove with the two opening log lines of a move.
MoveTargets computeMoveTargets(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5);

// The coordinated move: plan, timed phase, settle phase, then currentX..Z
// set to x, y, z. Blocks to the end; always returns 0.
std::int32_t MoveToCoordinates(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5);
