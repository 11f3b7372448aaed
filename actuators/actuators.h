// Actuators: the pin map and the eight axis drivers.
//
// Each driver turns a signed count of steps (or degrees) into pin activity
// through the hardware layer, blocks until its pulse train is out, and keeps
// its axis's position variable current. The variable changes by exactly the
// count given, at once and whatever the hardware did: callers (the settle
// loops, the servo-5 pre-move) step until a variable reaches its target and
// rely on that.
//
// Winch (motor1..motor3), step/direction driver board, per step:
//   DIR  ____/‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾   HIGH: cable shortens (negative count)
//   STEP _____/‾‾‾‾‾\_____________/‾‾‾   HIGH >= WinchStepPulse_us, then the
//              5 us     pause_us          caller's pause
//   The direction pin is written on every call, also for a count of 0.
//
// Tilt (motorP1, motorP2), four-phase wave drive, one coil on at a time:
//   each step moves the phase index by +-1 (wrapping 3 -> 0 and 0 -> 3),
//   writes all four coil pins in their fixed order, then pauses pause_us.
//   A count of 0 writes nothing. The last coil stays energised.
//
// Servo (moveServo3..moveServo5): a guarded angle change and one gpioServo
//   call; the servo library keeps sending the pulse train by itself.
#pragma once

#include <cstdint>

// ---- Pin map (wiringPi numbering unless noted) -------------------------------

constexpr int PinOutputMode = 1;  // pinMode value for an output
constexpr int PinLow = 0;
constexpr int PinHigh = 1;

constexpr int Winch1DirPin = 24;
constexpr int Winch1StepPin = 25;
constexpr int Winch2DirPin = 30;
constexpr int Winch2StepPin = 21;
constexpr int Winch3DirPin = 22;
constexpr int Winch3StepPin = 23;

// HIGH from start-up until the main loop ends.
constexpr int RunStatePin = 26;

// Tilt coil pins in write order. The coil energised at phase index i is
// P1CoilPins[CoilOfPhase[i]]: the stepping order is 15, 1, 16, 4 for P1 and
// 13, 12, 14, 3 for P2 (wave drive around the motor).
constexpr int P1CoilPins[4] = {15, 16, 1, 4};
constexpr int P2CoilPins[4] = {13, 14, 12, 3};
constexpr int CoilOfPhase[4] = {0, 2, 1, 3};

// Servo lines, BCM GPIO numbering (pigpio's).
constexpr int Servo3Gpio = 16;
constexpr int Servo4Gpio = 17;
constexpr int Servo5Gpio = 27;

// Per-servo mounting offsets in degrees, added before the pulse-width rule.
constexpr int Servo3Offset_deg = -30;
constexpr int Servo4Offset_deg = 30;
constexpr int Servo5Offset_deg = 0;

// Servo angle range in degrees.
constexpr int ServoMin_deg = 0;
constexpr int ServoMax_deg = 180;

// ---- Timing -----------------------------------------------------------------

// Winch step pulse HIGH time: the driver boards need at least this long.
constexpr std::uint32_t WinchStepPulse_us = 5;

// ---- Pure rules ---------------------------------------------------------------

// Servo pulse width in microseconds: ((angle + offset) * 1000) / 90 + 500,
// multiplication first, division truncating toward zero. 90 degrees with
// offset 0 gives 1500 us. Computed in 64 bits and saturated to 32, so no
// angle can overflow it; within any reachable angle the result is the plain
// 32-bit one.
std::int32_t servoPulseWidth_us(std::int32_t angle_deg, std::int32_t offset_deg);

// Next phase index after one step in direction dir (+1 or -1), wrapped to 0..3.
std::int32_t nextPhase(std::int32_t phase, int dir);

// ---- Drivers ------------------------------------------------------------------

// steps: signed count, sign is the direction; pause_us: wait after each step.
void motor1(std::int32_t steps, std::int32_t pause_us);
void motor2(std::int32_t steps, std::int32_t pause_us);
void motor3(std::int32_t steps, std::int32_t pause_us);
void motorP1(std::int32_t steps, std::int32_t pause_us);
void motorP2(std::int32_t steps, std::int32_t pause_us);

// delta: degrees to add. Goes through only for a positive delta from at most
// 179 or a negative one from at least 1; the sum is not clamped (179 + 5 is
// 184) but saturates at the ends of the 32-bit range.
void moveServo3(std::int32_t delta_deg);
void moveServo4(std::int32_t delta_deg);
void moveServo5(std::int32_t delta_deg);
