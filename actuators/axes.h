// The eight axes of the rig, one row each, in the axis order that every
// loop of the controller follows: cable 1, cable 2, cable 3, tilt P1, tilt P2,
// servo 3, servo 4, servo 5. Drivers, planning, the timed and settle phases
// of a move and the jog commands all loop over this table; a change of one
// pin or one pause is one setting of the rig (common/rig.h), from which
// installRig builds the table.
//
// Each axis owns one position variable (the machine's vocabulary, kept by the
// actuators layer): the cable lengths length1..length3 (winch steps), the tilt
// positions AngleP1, AngleP2 (tilt-motor steps) with their coil phase indices
// MotorP1Step, MotorP2Step (0..3), and the servo angles Servo3..Servo5
// (degrees). Lengths and tilt positions are doubles that always hold whole
// numbers. Only the drivers (drivers.h) step them; the layers above change
// them otherwise only through the functions in drivers.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/config.h"

enum class AxisKind : std::uint8_t { Winch, Tilt, Servo };

// Axis indices into Axes, in axis order.
enum Axis : int { Cable1, Cable2, Cable3, TiltP1, TiltP2, ServoS3, ServoS4, ServoS5, AxisCount };
// The winch rows come first, one per cable: cable i+1 is axis Cable1 + i.
static_assert(static_cast<std::size_t>(TiltP1 - Cable1) == CableCount,
              "one winch row per cable, before the tilt rows");

// The axis of cable `cable` (0-based, below CableCount).
constexpr Axis cableAxis(std::size_t cable) {
    return static_cast<Axis>(Cable1 + static_cast<int>(cable));
}

// What the tilt target of a tilt axis follows.
enum class TiltFollows : std::uint8_t { None, X, Y };

struct AxisRow {
    // The axis's own name: its jog keyword without the comma for winches and
    // tilt motors ("M1", "P1"), "Servo3" for a servo.
    const char* name;
    AxisKind kind;
    // Winch: {direction, step}; tilt: the four coils in write order. Pin map
    // numbers (wiringPi).
    int pins[4];
    // Winch: the direction level flipped (LOW shortens); tilt: the coil
    // sequence reversed. The position variables count the same either way.
    bool invert;
    // Servo: its line (BCM) and mounting offset in degrees.
    int servoLine;
    int servoOffset_deg;
    // Winch: the anchor its cable runs from (0..2); servo: its place in a
    // pose's servo angles (0..2).
    std::size_t index;
    TiltFollows tiltFollows;
    // The axis's position variable: length or tilt position (winch, tilt),
    // phase index (tilt), angle (servo); nullptr where it has none.
    double* position;
    std::int32_t* phase;
    std::int32_t* angle;
    // Driver pause after each step of the settle phase and of a jog (us), and
    // for tilt jogs a further pause after each step; none for servos.
    std::int32_t settlePause_us;
    std::int32_t jogPause_us;
    std::int32_t jogExtraPause_us;
    // Settle log line: target, then the current value after the step
    // (doubles with %lf for winch and tilt, ints with %d for servos).
    const char* settleFormat;
};

// The table of the rig in effect (the default rig's until installRig).
extern const AxisRow (&Axes)[AxisCount];

struct Rig;
// Makes r the rig in effect (rig(), common/rig.h) and rebuilds the axis table
// from it. Once, at start-up, before any hardware call and before any
// stepping loop reads either.
void installRig(const Rig& r);

// Position variables (see above). The cable lengths are one array, cable i+1
// at [i], for the loops over the cables; length1..length3 name its elements.
extern double cableLengths[CableCount];
extern double &length1, &length2, &length3;
extern double AngleP1, AngleP2;
extern std::int32_t MotorP1Step, MotorP2Step;
extern std::int32_t Servo3, Servo4, Servo5;
