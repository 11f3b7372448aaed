// The machine: process-wide state, fixed geometry, and the controller's
// entry points (start-up, main loop, shutdown).
//
// Frame: X and Y horizontal, Z vertical, origin at the effector's home under
// the centre of the three winch anchors, anchors at positive Z. Every
// Cartesian coordinate and cable length is in winch motor steps;
// one millimetre is StepsPermm steps.
//
// All of it lives for the whole process, starts with the values below at
// program load and is never saved. Only the main thread touches it, except
// `run`, which the SIGINT callback `stop` may clear at any moment.
#pragma once

#include <csignal>
#include <cstdint>

// ---- Calibration -----------------------------------------------------------

// Winch motor steps per millimetre of cable.
constexpr double StepsPermm = 82.30432098765432;

// ---- Process-wide state ----------------------------------------------------

// Main loop runs while non-zero. Cleared by `stop` (SIGINT) or by the command
// file service when the command file cannot be opened. sig_atomic_t and
// volatile: written from a signal handler, re-read from memory at every test.
extern volatile std::sig_atomic_t run;

// Servo angles in whole degrees, 0..180, 90 at load.
extern std::int32_t Servo3, Servo4, Servo5;

// Commanded effector position in steps: the target of the last completed
// move, or the origin at start and after a winch jog. Never derived from the
// cable lengths.
extern std::int32_t currentX, currentY, currentZ;

// Coil phase index of each tilt motor, 0..3, 0 at load. Only the tilt drivers
// read or write these.
extern std::int32_t MotorP1Step, MotorP2Step;

// Tilt motor positions in tilt-motor steps since the last reset. Doubles that
// always hold whole numbers.
extern double AngleP1, AngleP2;

// Winch anchor coordinates in steps, set once by initGeometry.
extern double M1X, M1Y, M1Z;
extern double M2X, M2Y, M2Z;
extern double M3X, M3Y, M3Z;

// Cable lengths, anchor to effector centre, in steps. Doubles that always
// hold whole numbers.
extern double length1, length2, length3;

// Servo-5 angle in degrees of the last replayed record; 90 from start-up on,
// carried across replays.
extern std::int32_t previousS5;

// ---- Geometry --------------------------------------------------------------

// Places the three anchors: an equilateral triangle with 895 mm sides centred
// on the Z axis, 340.93 mm above the origin; computed in millimetres, then
// scaled to steps, each coordinate exactly once.
void initGeometry();

// Sets length1..length3 to the whole part of each anchor's distance from the
// origin (50951 steps each with the anchors above). Depends on the anchors
// alone.
void computeHomeLengths();

// ---- Controller --------------------------------------------------------------

// SIGINT callback: clears `run`, nothing else (async-signal-safe).
void stop(int signum);

// Start-up: libraries, pin modes, run-state pin, servo start pulses, geometry
// and its printout, tilt self-test. Returns false after printing the failure
// message of a GPIO library that cannot start (the caller exits 1).
bool startUp();

// Calls serviceCommandFile until `run` is 0. No pause between passes.
void mainLoop();

// Run-state pin and the eight tilt coils low, servo library released.
void shutDown();
