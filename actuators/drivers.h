// Actuators: the drivers that turn a signed count of steps (or degrees) into
// pin activity through the hardware layer for one axis of the table in
// axes.h, and keep that axis's position variable current. Each driver blocks
// until its pulse train is out. The variable changes by exactly the count
// given, before any pin is written and whatever the hardware did: callers
// (the settle loops, the servo-5 pre-move) step until a variable reaches its
// target and rely on that. docs/wiring.md has the pins and the timing on
// the wire.
//
// Winch, a step/direction driver board, per call:
//   DIR  ____/‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾   HIGH: cable shortens (negative count)
//   STEP _____/‾‾‾‾‾\_____________/‾‾‾   HIGH for WinchStepPulse_us, then the
//              5 us     pause_us          caller's pause, per step
//   The direction pin is written on every call, also for a count of 0.
//
// Tilt, a four-phase motor in wave drive, one coil on at a time: each step
//   moves the phase index by +-1 (wrapping 3 -> 0 and 0 -> 3), writes all four
//   coil pins in their fixed order, then pauses pause_us. A count of 0 writes
//   nothing. The last coil stays energised.
//
// Servo: a guarded angle change and one pulse width; the backend keeps the
//   pulse train going by itself.
#pragma once

#include <cstdint>

#include "actuators/axes.h"
#include "common/outcome.h"

// ---- Pure rules -------------------------------------------------------------------

// Servo pulse width in microseconds: ((angle + offset) * 1000) / 90 + 500,
// multiplication first, division truncating toward zero. 90 degrees with
// offset 0 gives 1500 us. Computed in 64 bits and saturated to 32, so no
// angle can overflow it; within any reachable angle the result is the plain
// 32-bit one.
std::int32_t servoPulseWidth_us(std::int32_t angle_deg, std::int32_t offset_deg);

// Next phase index after one step in direction dir (+1 or -1), wrapped to 0..3.
std::int32_t nextPhase(std::int32_t phase, int dir);

// ---- Drivers ------------------------------------------------------------------------

// Winch or tilt axis. steps: signed count, its sign the direction; pause_us:
// wait after each step (a negative one is no wait).
void stepMotor(Axis axis, std::int32_t steps, std::int32_t pause_us);

// Servo axis. delta: degrees to add. Goes through only for a positive delta
// from at most 179 or a negative one from at least 1; the sum is not clamped
// (179 + 5 is 184) but saturates at the ends of the 32-bit range.
void moveServo(Axis axis, std::int32_t delta_deg);

// One step of any axis in direction dir (+1 or -1): stepMotor() with pause_us,
// or moveServo() by one degree (servos take no pause).
void stepAxis(Axis axis, int dir, std::int32_t pause_us);

// count single steps of a winch or tilt axis in direction dir (+1 or -1),
// each as a stepMotor() call with stepPause_us makes it, followed by a further
// pause of restPause_us (0 or negative: none): a paced schedule
// (schedule.h, pacedSteps) played through the seam's one loop (player.h).
// With the ramp on in the rig, along the ramp whose top rate is that pace;
// a hold then starts the steps left again from the start rate. The
// immediate stop or an abort ends it before its next step; done counts the
// steps made. Runs at the caller's priority.
Outcome stepRepeatedly(Axis axis, int dir, std::int64_t count, std::int32_t stepPause_us,
                       std::int32_t restPause_us, std::int64_t& done);

// Sends a servo the width of the angle it holds, without changing it.
void holdServo(Axis axis);

// The drivers' pin writes between two pauses go out as one hw::writePins
// call (one set-values system call on the kernel backend). While a batch
// lives, the writes a driver makes after its last pause stay pending until
// the next pause, servo width or the batch's end, so the writes of every
// axis stepped in one timed pass go out in as few calls as their order
// allows (three winch pulses: four calls instead of nine). Writes are never
// reordered; what the simulator traces is the same with or without it.
class PinWriteBatch {
  public:
    PinWriteBatch();
    ~PinWriteBatch();  // the pending writes go out
    PinWriteBatch(const PinWriteBatch&) = delete;
    PinWriteBatch& operator=(const PinWriteBatch&) = delete;
};

// ---- Positions ----------------------------------------------------------------------

// The axis's position: cable length or tilt position in steps, servo angle in
// degrees (exact as a double).
double axisPosition(Axis axis);

// Redefines where a winch or tilt axis stands (home lengths after a winch
// jog, the tilt zero after a tilt jog). Moves nothing. value must be whole.
void setAxisPosition(Axis axis, double value);
