// Inverse kinematics: from a pose of the effector (a Cartesian target and
// three servo angles) to a target for every axis of the table, and the step
// count of the axis with the farthest to go. Pure: no state is read or
// written here except what the caller hands in.
#pragma once

#include <array>
#include <cstdint>

#include "actuators/axes.h"
#include "motion/geometry.h"

// A pose: effector position in steps and the angles of servos 3, 4, 5 in
// degrees (servo[i] belongs to the servo axis whose index is i).
struct Pose {
    std::int32_t x, y, z;
    std::int32_t servo[3];
};

// The plan of one move.
struct MoveTargets {
    // Per axis, in axis order: cable lengths and tilt positions in steps,
    // servo angles in degrees clamped to 0..180; all whole numbers.
    double target[AxisCount];
    // Per axis, signed whole steps from where it stood when planned to its
    // target (stepDelta).
    std::int64_t delta[AxisCount];
    // The largest |delta| of the eight axes, >= 0.
    std::int64_t maxSteps;
};

// Tilt target in tilt steps for a horizontal coordinate (y for P1, x for P2)
// at height z: round(atan(coord / h) * 180 / pi * 5.55555556), halves away
// from zero, h = 373 mm in steps - z. The single-argument arctangent is
// intended: above the reference height the sign flips.
double tiltTarget(std::int32_t coord_steps, std::int32_t z_steps);

// Servo request clamped to 0..180.
std::int32_t clampServo(std::int32_t angle_deg);

// Signed whole steps from current to target (both whole numbers), 64-bit: a
// target far outside the rig gives cable distances beyond 32 bits.
std::int64_t stepDelta(double target, double current);

// The plan for a pose, from the given anchors and current axis positions.
// The cables' targets are targetCableLengths (motion/stretch.h).
MoveTargets planMove(const Pose& pose, const std::array<Point, CableCount>& anchors,
                     const double (&current)[AxisCount]);

// Forward kinematics: the point, in steps, whose distances from the three
// anchors are the given cable lengths, on the side of the anchors' plane
// below them (where the effector hangs). Lengths that no point meets (their
// spheres do not touch) give the point in that plane they come closest at.
// Cable lengths truncated by planMove come back within about a step of the
// planned point.
Point forwardKinematics(const std::array<Point, CableCount>& anchors,
                        const double (&lengths)[CableCount]);

// ---- Straight lines ---------------------------------------------------------------
// Cables stepped in proportion from a to b (points in steps) make the
// effector follow a curve. The largest distance (steps) of that curve from
// the straight line through a and b, sampled at StraightLineSamples points.
double proportionalPathDeviation(const std::array<Point, CableCount>& anchors, const Point& a,
                                 const Point& b);
// The fewest equal segments of the line a-b whose proportional paths each
// stay within tolerance (steps) of it, at most maxSegments (and at least 1).
int straightLineSegments(const std::array<Point, CableCount>& anchors, const Point& a,
                         const Point& b, double tolerance, int maxSegments);

// The largest distance (steps) from the line through a and b of every
// position the effector takes when the three cables, from the whole-step
// lengths from, make the whole steps deltas[i] of each segment i in turn,
// the cables of a segment in proportion: cable c's k-th step of n at the
// fraction k / n of the segment, as a move's schedule makes them (each
// cable within one step of its proportional length at every moment). Steps
// of different cables within StraightLineTie_steps of each other may come in
// any order (one timed event writes them one after the other), so every order
// of them is taken. Exact for the whole-step path: no sampling. With the
// stretch compensated, each position is where the stretched cables hold the
// effector (to micrometres).
double wholeStepDeviation(const std::array<Point, CableCount>& anchors,
                          const double (&from)[CableCount],
                          const std::int64_t (*deltas)[CableCount], int segments, const Point& a,
                          const Point& b);
