// The rig: every number that describes this machine (its geometry, winches,
// tilt platform, pace, pins and servos), as data. The compiled-in defaults
// are the default rig, each one a constant of common/config.h with its unit
// and reason; a cablerig.toml in the working directory replaces any of them
// at start-up (commands/rig_file.h reads it, docs/operation.md explains each
// setting to the rig builder).
//
// Pins are held in the pin map's numbering (wiringPi), the seam's; the file
// names them as BCM GPIO numbers and its reader converts. Servo lines are
// BCM GPIO numbers in both.
//
// rig() is the rig in effect. It is set once, at start-up, before any
// hardware call (installRig, actuators/axes.h), and never changes afterwards:
// the stepping loops read it without a lock.
#pragma once

#include <array>
#include <cstdint>

#include "common/config.h"

struct Rig {
    // ---- [geometry] ----
    // The three winch anchors (mm) in the home frame: the origin is the
    // effector's home position, Z up. Anchor i holds cable i+1. Default: the
    // default rig's equilateral triangle, computed as its calibration gives it
    // (defaultAnchors_mm).
    std::array<std::array<double, 3>, CableCount> anchors_mm;
    double anchorPlaneMargin_mm = AnchorPlaneMargin_mm;
    double triangleMargin_mm = TriangleMargin_mm;

    // ---- [winch] ----
    double stepsPerMm = StepsPermm;
    double cableLengthMax_mm = CableLengthMax_mm;
    std::uint32_t stepPulse_us = WinchStepPulse_us;
    // Pause between a direction change and the next step pulse (us). 0: the
    // first step follows the direction write at once.
    std::uint32_t directionSetup_us = WinchDirectionSetup_us;
    // Direction and step pin of winches 1, 2, 3, wiringPi numbers.
    std::array<int, CableCount> winchDirPins{{Winch1DirPin, Winch2DirPin, Winch3DirPin}};
    std::array<int, CableCount> winchStepPins{{Winch1StepPin, Winch2StepPin, Winch3StepPin}};
    // Winches 1, 2, 3 whose direction level is flipped: LOW shortens their
    // cable (a motor wired the other way round). The cable lengths count the
    // cable either way.
    std::array<bool, CableCount> winchInvert{{WinchInvert, WinchInvert, WinchInvert}};

    // ---- [load] ----
    // The weight the cables carry: the effector and its payload (kg). With
    // both 0 no tension is judged (motion/tension.h, rigLoad_N).
    double effectorMass_kg = EffectorMass_kg;
    double payload_kg = Payload_kg;
    // Each cable's least and most tension (N): the workspace's tension
    // limits, the same for the three cables.
    double tensionMin_N = TensionMin_N;
    double tensionMax_N = TensionMax_N;

    // ---- [cables] ----
    // EA (N per unit of strain) of the three cables, one line for all; 0:
    // stiff. The cable from each drum to its anchor's pulley (mm).
    double cableStiffness_N = CableStiffness_N;
    std::array<double, CableCount> drumToAnchor_mm{
        {DrumToAnchor_mm, DrumToAnchor_mm, DrumToAnchor_mm}};
    // Commanded lengths shortened by the stretch (docs/calibration.md).
    bool stretch = StretchCompensation;

    // ---- [tilt] ----
    double tiltReferenceHeight_mm = TiltReferenceHeight_mm;
    double tiltStepsPerDegree = TiltStepsPerDegree;
    // Coils of P1 and P2 in write order, wiringPi numbers.
    std::array<std::array<int, 4>, 2> coilPins{
        {{P1CoilPins[0], P1CoilPins[1], P1CoilPins[2], P1CoilPins[3]},
         {P2CoilPins[0], P2CoilPins[1], P2CoilPins[2], P2CoilPins[3]}}};
    // Tilt motors P1, P2 whose coil sequence is reversed: a positive step
    // walks the phases backwards (a motor wired or mounted the other way
    // round). AngleP1/2 and MotorP1Step/P2Step count the same either way.
    std::array<bool, 2> tiltInvert{{TiltInvert, TiltInvert}};

    // ---- [run_state] ----
    int runStatePin = RunStatePin;  // wiringPi
    // The level that enables the stepper drivers, from start-up to shutdown;
    // the other level before and after.
    bool runStateActiveHigh = true;

    // ---- [servos] ----
    std::array<int, 3> servoLines{{Servo3Gpio, Servo4Gpio, Servo5Gpio}};  // BCM
    std::array<int, 3> servoOffsets_deg{{Servo3Offset_deg, Servo4Offset_deg, Servo5Offset_deg}};
    int servoMin_deg = ServoMin_deg;
    int servoMax_deg = ServoMax_deg;
    // Pulse width at 0 and at 180 degrees (offset included); the width is
    // linear between, in integer arithmetic (servoPulseWidth_us).
    std::int32_t servoPulseAt0_us = ServoPulseAt0_us;
    std::int32_t servoPulseAt180_us = ServoPulseAt180_us;

    // ---- [timing] ----
    std::uint64_t moveStepPeriod_us = MoveStepPeriod_us;
    std::int32_t winchSettlePause_us = WinchSettlePause_us;
    std::int32_t tiltSettlePause_us = TiltSettlePause_us;
    std::int32_t winchJogPause_us = WinchJogPause_us;
    std::int32_t tiltJogPause_us = TiltJogPause_us;
    std::int32_t tiltP2JogExtraPause_us = TiltP2JogExtraPause_us;
    std::int32_t selfTestStepPause_us = SelfTestStepPause_us;
    std::uint32_t selfTestRest_s = SelfTestRest_s;
    std::uint32_t preMoveDegreePause_us = PreMoveDegreePause_us;
    // The acceleration ramp of moves, jogs and the self-test (common/ramp.h).
    bool rampOn = RampOn;
    double rampStartRate_steps_per_s = RampStartRate_steps_per_s;
    double rampAcceleration_steps_per_s2 = RampAcceleration_steps_per_s2;
    // How the main loop waits between commands (common/config.h, "The idle
    // wait").
    IdleWait idleWait = IdleWaitSetting;
    // Start where the last run saved the position (common/config.h).
    bool resumeAtSavedPosition = ResumeAtSavedPosition;
    // Straight-line moves and their tolerance (mm).
    bool straightLines = StraightLines;
    double straightLineTolerance_mm = StraightLineTolerance_mm;

    // The motion queue's limits (common/config.h, "The motion queue"); a
    // rate or acceleration of 0 follows the move's pace and the ramp.
    double queueMaxSpeed_mm_s = QueueMaxSpeed_mm_s;
    double queueMaxAccel_mm_s2 = QueueMaxAccel_mm_s2;
    double winchMaxRate_steps_per_s = WinchMaxRate_steps_per_s;
    double winchMaxAccel_steps_per_s2 = WinchMaxAccel_steps_per_s2;
    double junctionDeviation_mm = JunctionDeviation_mm;

    Rig();
};

// The default rig has three of each per-winch setting above (its pins, its
// anchors, its drum-to-anchor lengths): a different cable count needs its own defaults first.
static_assert(CableCount == 3, "default winch pins and anchors for each cable");

// The default rig's anchors (mm), computed the way its calibration defines
// them: anchors 1 and 3 at -/+ AnchorHalfSide_mm, AnchorOuterY_mm; anchor 2
// AnchorRowSpacing_mm from them in -Y; all at the height where anchor 2 is
// the calibration cable's length from the calibration point.
std::array<std::array<double, 3>, CableCount> defaultAnchors_mm();

// The rig in effect (the default rig until installRig).
const Rig& rig();

// Makes a rig the one in effect. Only installRig (actuators/axes.h) calls it,
// which also rebuilds the axis table from it.
void setRigInEffect(const Rig& r);
