#include "commands/rig_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// toml++ as Debian ships its headers, compiled into this file alone (its
// header-only mode), without exceptions: a parse answers with its error.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "actuators/axes.h"
#include "commands/files.h"
#include "common/decimal_text.h"
#include "common/text_escape.h"
#include "hardware/pin_numbers.h"
#include "motion/geometry.h"
#include "motion/tension.h"
#include "motion/workspace.h"

namespace {

// The largest rig file read (bytes): a complete file with every comment is
// under 8 KB.
constexpr std::size_t RigFileMax_bytes = 1 << 20;

// Faults reported per file: past this many, the rest are counted only.
constexpr std::size_t FaultsShown = 20;

// Below this distance (mm) of every anchor from the home position the rig is
// smaller than the effector it carries (a tilt platform of two steppers and
// three servos): anchors given in metres, most likely. A warning, as such a
// rig may still be what was meant.
constexpr double PlausibleAnchorDistance_mm = 100.0;

// ---- The settings ----------------------------------------------------------------

// What a setting holds as the file writes it.
enum class Kind : unsigned char {
    Real,     // a number (integer or float)
    Whole,    // an integer
    Reals,    // an array of count numbers
    Wholes,   // an array of count integers
    Pins,     // an array of count BCM GPIO numbers (wiringPi in the rig)
    Lines,    // an array of count BCM GPIO numbers (BCM in the rig too)
    Choice,   // one of two words (choiceWords), 0 or 1 in the rig
    Flag,     // true or false; an array of count of them when count > 1
    Anchors,  // three points [x, y, z]
};

// The rig being read, the drum's three numbers, which give steps_per_mm,
// and a spring rate measured on a length of cable, which gives the cables'
// stiffness.
struct Target {
    Rig rig;
    double drum[3] = {0.0, 0.0, 0.0};  // diameter mm, motor steps per turn, microsteps
    double spring[2] = {0.0, 0.0};     // N per mm, at a length in mm
};

struct Setting {
    const char* section;
    const char* key;
    Kind kind;
    std::size_t count;  // elements of an array kind, 1 otherwise
    double min, max;    // range of the value or of each element
    // Element i of the setting, as the file writes it (a BCM number for
    // pins), and its assignment.
    double (*get)(const Target&, std::size_t);
    void (*set)(Target&, std::size_t, double);
    const char* comment;  // lines of the sample file, "\n"-separated, no "#"
};

template <typename T>
T narrowTo(double v) {
    return static_cast<T>(v);  // every value is range-checked first
}

template <auto Member>
double getScalar(const Target& t, std::size_t) {
    return static_cast<double>(t.rig.*Member);
}
template <auto Member>
void setScalar(Target& t, std::size_t, double v) {
    using T = std::remove_reference_t<decltype(t.rig.*Member)>;
    t.rig.*Member = narrowTo<T>(v);
}
template <auto Member>
double getElement(const Target& t, std::size_t i) {
    return static_cast<double>((t.rig.*Member)[i]);
}
template <auto Member>
void setElement(Target& t, std::size_t i, double v) {
    using T = std::remove_reference_t<decltype((t.rig.*Member)[i])>;
    (t.rig.*Member)[i] = narrowTo<T>(v);
}
// Pins: BCM in the file, the pin map's wiringPi in the rig.
template <auto Member>
double getPin(const Target& t, std::size_t i) {
    return static_cast<double>(pinmap::bcmOfWiringPi((t.rig.*Member)[i]));
}
template <auto Member>
void setPin(Target& t, std::size_t i, double v) {
    (t.rig.*Member)[i] = pinmap::wiringPiOfBcm(narrowTo<int>(v));
}
double getCoil(const Target& t, std::size_t i) {
    return static_cast<double>(pinmap::bcmOfWiringPi(t.rig.coilPins[i / 4][i % 4]));
}
void setCoil(Target& t, std::size_t i, double v) {
    t.rig.coilPins[i / 4][i % 4] = pinmap::wiringPiOfBcm(narrowTo<int>(v));
}
double getRunPin(const Target& t, std::size_t) {
    return static_cast<double>(pinmap::bcmOfWiringPi(t.rig.runStatePin));
}
void setRunPin(Target& t, std::size_t, double v) {
    t.rig.runStatePin = pinmap::wiringPiOfBcm(narrowTo<int>(v));
}
template <bool Rig::*Member>
double getFlag(const Target& t, std::size_t) {
    return t.rig.*Member ? 1.0 : 0.0;
}
template <bool Rig::*Member>
void setFlag(Target& t, std::size_t, double v) {
    t.rig.*Member = v != 0.0;
}
template <auto Member>
double getFlagElement(const Target& t, std::size_t i) {
    return (t.rig.*Member)[i] ? 1.0 : 0.0;
}
template <auto Member>
void setFlagElement(Target& t, std::size_t i, double v) {
    (t.rig.*Member)[i] = v != 0.0;
}
double getIdleWait(const Target& t, std::size_t) {
    return t.rig.idleWait == IdleWait::BusyPoll ? 1.0 : 0.0;
}
void setIdleWait(Target& t, std::size_t, double v) {
    t.rig.idleWait = v != 0.0 ? IdleWait::BusyPoll : IdleWait::Watch;
}
double getLevel(const Target& t, std::size_t) {
    return t.rig.runStateActiveHigh ? 1.0 : 0.0;
}
void setLevel(Target& t, std::size_t, double v) {
    t.rig.runStateActiveHigh = v != 0.0;
}
double getAnchor(const Target& t, std::size_t i) {
    return t.rig.anchors_mm[i / 3][i % 3];
}
void setAnchor(Target& t, std::size_t i, double v) {
    t.rig.anchors_mm[i / 3][i % 3] = v;
}
template <std::size_t I>
double getSpring(const Target& t, std::size_t) {
    return t.spring[I];
}
template <std::size_t I>
void setSpring(Target& t, std::size_t, double v) {
    t.spring[I] = v;
}
template <std::size_t I>
double getDrum(const Target& t, std::size_t) {
    return t.drum[I];
}
template <std::size_t I>
void setDrum(Target& t, std::size_t, double v) {
    t.drum[I] = v;
}

// Ranges: wide enough for any rig a Pi drives, narrow enough that every
// step count stays exact and no pause outlasts a minute. Anchors of 100 m at
// 10000 steps per mm with cables of up to 400 m give cable lengths of 4e9
// steps, past 32 bits: the lengths are doubles (exact to 2^53), a move's
// deltas 64-bit, and the live status carries 64 bits
// (actuators/live_position.cpp).
constexpr double AnchorMax_mm = 100000.0;
constexpr double StepsPerMmMax = 10000.0;
constexpr double PulseMax_us = 1000.0;
constexpr double PauseMax_us = 60000000.0;
constexpr double RestMax_s = 60.0;
constexpr double BcmMax = pinmap::HeaderGpioCount - 1;
// A tonne on the cables, a meganewton in one, a cable as stiff as a steel
// rod of 5000 mm^2: beyond any rig a Pi drives.
constexpr double MassMax_kg = 1000.0;
constexpr double TensionLimitMax_N = 1000000.0;
constexpr double StiffnessMax_N = 1e9;

// In the order of the sample file. The drum's three numbers come after
// steps_per_mm and are printed commented out (rigFileText).
const Setting Settings[] = {
    {"geometry", "anchors_mm", Kind::Anchors, CableCount * 3, -AnchorMax_mm, AnchorMax_mm,
     getAnchor, setAnchor,
     "The three winch anchors [x, y, z] (mm): where each cable leaves its pulley, in\n"
     "the frame of the home position (the origin; Z up, so every anchor's Z > 0).\n"
     "Anchor 1 holds cable 1 (jog M1), anchor 2 cable 2, anchor 3 cable 3. Any\n"
     "triangle whose outline, seen from above, holds the home position."},
    {"geometry", "anchor_plane_margin_mm", Kind::Real, 1, 0.0, AnchorMax_mm,
     getScalar<&Rig::anchorPlaneMargin_mm>, setScalar<&Rig::anchorPlaneMargin_mm>,
     "Workspace: a target stays this far (mm) below the lowest anchor; closer, the\n"
     "cables pull nearly flat and their tension grows without bound."},
    {"geometry", "triangle_margin_mm", Kind::Real, 1, 0.0, AnchorMax_mm,
     getScalar<&Rig::triangleMargin_mm>, setScalar<&Rig::triangleMargin_mm>,
     "Workspace: a target stays this far (mm) inside each side of the anchor\n"
     "triangle, or the cable opposite that side goes slack."},
    {"winch", "steps_per_mm", Kind::Real, 1, 1e-3, StepsPerMmMax, getScalar<&Rig::stepsPerMm>,
     setScalar<&Rig::stepsPerMm>,
     "Winch motor steps per mm of cable: motor steps per turn x microsteps /\n"
     "(pi x drum diameter). Every coordinate and cable length is counted in these\n"
     "steps. Or give the three drum_diameter_mm, motor_steps_per_turn and\n"
     "microsteps instead (and no steps_per_mm)."},
    {"winch", "drum_diameter_mm", Kind::Real, 1, 1.0, 10000.0, getDrum<0>, setDrum<0>,
     "Drum diameter (mm), measured over one layer of cable."},
    {"winch", "motor_steps_per_turn", Kind::Whole, 1, 1.0, 100000.0, getDrum<1>, setDrum<1>,
     "Full steps per turn of the winch motor (200 for a 1.8 degree stepper)."},
    {"winch", "microsteps", Kind::Whole, 1, 1.0, 256.0, getDrum<2>, setDrum<2>,
     "Microsteps per full step set on the driver board."},
    {"winch", "cable_length_max_mm", Kind::Real, 1, 1.0, 4.0 * AnchorMax_mm,
     getScalar<&Rig::cableLengthMax_mm>, setScalar<&Rig::cableLengthMax_mm>,
     "Workspace: the longest cable (mm) the drums hold."},
    {"winch", "step_pulse_us", Kind::Whole, 1, 1.0, PulseMax_us, getScalar<&Rig::stepPulse_us>,
     setScalar<&Rig::stepPulse_us>, "HIGH time of each step pulse (us)."},
    {"winch", "direction_setup_us", Kind::Whole, 1, 0.0, PulseMax_us,
     getScalar<&Rig::directionSetup_us>, setScalar<&Rig::directionSetup_us>,
     "Pause between a change of direction and the next step pulse (us). Drivers of\n"
     "the TB6600/DM542 class need at least 5, or the first step after a reversal\n"
     "goes the old way."},
    {"winch", "dir_pins_bcm", Kind::Pins, CableCount, 0.0, BcmMax, getPin<&Rig::winchDirPins>,
     setPin<&Rig::winchDirPins>,
     "Direction pin of winches 1, 2, 3 (BCM GPIO numbers; HIGH shortens the cable)."},
    {"winch", "invert", Kind::Flag, CableCount, 0.0, 1.0, getFlagElement<&Rig::winchInvert>,
     setFlagElement<&Rig::winchInvert>,
     "Winches 1, 2, 3 wired the other way round: true flips the direction level\n"
     "(LOW shortens that cable), instead of swapping the motor's coil wires."},
    {"winch", "step_pins_bcm", Kind::Pins, CableCount, 0.0, BcmMax, getPin<&Rig::winchStepPins>,
     setPin<&Rig::winchStepPins>, "Step pin of winches 1, 2, 3 (BCM GPIO numbers)."},
    {"load", "effector_mass_kg", Kind::Real, 1, 0.0, MassMax_kg, getScalar<&Rig::effectorMass_kg>,
     setScalar<&Rig::effectorMass_kg>,
     "The effector's mass (kg): the tilt platform, the servos and all else that\n"
     "hangs where the cables meet. With it each cable's static tension joins the\n"
     "workspace: a target, or a point on a move's path, where a cable would carry\n"
     "less than tension_min_n or more than tension_max_n is outside. 0: not\n"
     "weighed, no tension judged."},
    {"load", "payload_kg", Kind::Real, 1, 0.0, MassMax_kg, getScalar<&Rig::payload_kg>,
     setScalar<&Rig::payload_kg>,
     "The heaviest payload the effector picks up and carries at times (kg): a\n"
     "cable must stay taut without it and within tension_max_n with it. A load\n"
     "carried at all times belongs in effector_mass_kg."},
    {"load", "tension_min_n", Kind::Real, 1, 0.0, TensionLimitMax_N, getScalar<&Rig::tensionMin_N>,
     setScalar<&Rig::tensionMin_N>,
     "Workspace, with a mass: the least tension (N) each cable keeps; below it a\n"
     "light line no longer runs straight, and the jerk of a move's start slackens\n"
     "it."},
    {"load", "tension_max_n", Kind::Real, 1, 0.0, TensionLimitMax_N, getScalar<&Rig::tensionMax_N>,
     setScalar<&Rig::tensionMax_N>,
     "Workspace, with a mass: the most tension (N) a cable may carry. The default\n"
     "is an assumption (a NEMA 17 of 0.4 N m on a 30 mm drum holds 27 N): give what\n"
     "your winches hold and your cables bear, less a margin."},
    {"cables", "stiffness_n", Kind::Real, 1, 0.0, StiffnessMax_N, getScalar<&Rig::cableStiffness_N>,
     setScalar<&Rig::cableStiffness_N>,
     "The cables' stiffness EA (N per unit of strain), one line for the three: a\n"
     "cable under T N stretches by T / (EA + T) of its length (docs/calibration.md).\n"
     "0: taken as stiff. Or give stiffness_n_per_mm and at_length_mm instead (and\n"
     "no stiffness_n): the spring rate measured on a piece of cable that long."},
    {"cables", "stiffness_n_per_mm", Kind::Real, 1, 1e-3, StiffnessMax_N, getSpring<0>,
     setSpring<0>, "Spring rate (N per mm of stretch) measured on a piece of the cable..."},
    {"cables", "at_length_mm", Kind::Real, 1, 1.0, 4.0 * AnchorMax_mm, getSpring<1>, setSpring<1>,
     "...this long (mm): EA = stiffness_n_per_mm x at_length_mm."},
    {"cables", "drum_to_anchor_mm", Kind::Reals, CableCount, 0.0, 4.0 * AnchorMax_mm,
     getElement<&Rig::drumToAnchor_mm>, setElement<&Rig::drumToAnchor_mm>,
     "Cable between winch 1, 2, 3's drum and its anchor's pulley (mm): it carries\n"
     "the same tension and stretches too."},
    {"cables", "stretch", Kind::Flag, 1, 0.0, 1.0, getFlag<&Rig::stretch>, setFlag<&Rig::stretch>,
     "true: shorten each commanded cable length by how much more it stretches at\n"
     "the target than at home, under the weight of [load] (payload included); needs\n"
     "effector_mass_kg and a stiffness. false: the stretch is only shown\n"
     "(cablerig-info --positions)."},
    {"tilt", "reference_height_mm", Kind::Real, 1, 1.0, AnchorMax_mm,
     getScalar<&Rig::tiltReferenceHeight_mm>, setScalar<&Rig::tiltReferenceHeight_mm>,
     "The tilt platform aims at the point this far (mm) above the home position."},
    {"tilt", "steps_per_degree", Kind::Real, 1, 1e-3, 10000.0, getScalar<&Rig::tiltStepsPerDegree>,
     setScalar<&Rig::tiltStepsPerDegree>,
     "Tilt-motor steps per degree of platform tilt (its gearing)."},
    {"tilt", "coil_pins_bcm", Kind::Pins, 8, 0.0, BcmMax, getCoil, setCoil,
     "Coils of P1, then of P2, each in write order (BCM GPIO numbers); a positive\n"
     "step energises them in the order 1st, 3rd, 2nd, 4th."},
    {"tilt", "invert", Kind::Flag, 2, 0.0, 1.0, getFlagElement<&Rig::tiltInvert>,
     setFlagElement<&Rig::tiltInvert>,
     "Tilt motors P1, P2 turning the other way round: true reverses the coil\n"
     "sequence (a positive step energises 1st, 4th, 2nd, 3rd)."},
    {"run_state", "pin_bcm", Kind::Pins, 1, 0.0, BcmMax, getRunPin, setRunPin,
     "The run-state pin (BCM GPIO): active from start-up to shutdown, for the\n"
     "stepper drivers' enable."},
    {"run_state", "active_level", Kind::Choice, 1, 0.0, 1.0, getLevel, setLevel,
     "\"high\" or \"low\": the level while the controller runs; the other before\n"
     "and after."},
    {"servos", "lines_bcm", Kind::Lines, 3, 0.0, BcmMax, getElement<&Rig::servoLines>,
     setElement<&Rig::servoLines>, "Pulse line of servos 3, 4, 5 (BCM GPIO numbers)."},
    {"servos", "offsets_deg", Kind::Wholes, 3, -180.0, 180.0, getElement<&Rig::servoOffsets_deg>,
     setElement<&Rig::servoOffsets_deg>,
     "Horn mounting offset of servos 3, 4, 5 (degrees), added to the angle."},
    {"servos", "min_deg", Kind::Whole, 1, 0.0, 180.0, getScalar<&Rig::servoMin_deg>,
     setScalar<&Rig::servoMin_deg>, "Smallest angle a servo is sent to (degrees)."},
    {"servos", "max_deg", Kind::Whole, 1, 0.0, 180.0, getScalar<&Rig::servoMax_deg>,
     setScalar<&Rig::servoMax_deg>, "Largest angle a servo is sent to (degrees)."},
    {"servos", "pulse_at_0_deg_us", Kind::Whole, 1, 0.0, static_cast<double>(ServoPeriod_us),
     getScalar<&Rig::servoPulseAt0_us>, setScalar<&Rig::servoPulseAt0_us>,
     "Pulse width at 0 degrees, offset included (us)."},
    {"servos", "pulse_at_180_deg_us", Kind::Whole, 1, 0.0, static_cast<double>(ServoPeriod_us),
     getScalar<&Rig::servoPulseAt180_us>, setScalar<&Rig::servoPulseAt180_us>,
     "Pulse width at 180 degrees, offset included (us); linear between."},
    {"timing", "move_step_period_us", Kind::Whole, 1, 1.0, 1000000.0,
     getScalar<&Rig::moveStepPeriod_us>, setScalar<&Rig::moveStepPeriod_us>,
     "Time per step of the longest axis of a coordinated move (us)."},
    {"timing", "winch_settle_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::winchSettlePause_us>, setScalar<&Rig::winchSettlePause_us>,
     "Pause after each winch step of a move's settle phase (us)."},
    {"timing", "tilt_settle_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::tiltSettlePause_us>, setScalar<&Rig::tiltSettlePause_us>,
     "Pause after each tilt step of a move's settle phase (us)."},
    {"timing", "winch_jog_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::winchJogPause_us>, setScalar<&Rig::winchJogPause_us>,
     "Pause after each step of a winch jog (M1, M2, M3) (us)."},
    {"timing", "tilt_jog_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::tiltJogPause_us>, setScalar<&Rig::tiltJogPause_us>,
     "Pause after each step of a tilt jog (P1, P2) (us)."},
    {"timing", "p2_jog_extra_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::tiltP2JogExtraPause_us>, setScalar<&Rig::tiltP2JogExtraPause_us>,
     "Further pause after each step of a P2 jog (us): its motor is the weaker."},
    {"timing", "self_test_step_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::selfTestStepPause_us>, setScalar<&Rig::selfTestStepPause_us>,
     "Start-up self-test of the tilt motors: the pause after each step, twice (us)."},
    {"timing", "self_test_rest_s", Kind::Whole, 1, 0.0, RestMax_s, getScalar<&Rig::selfTestRest_s>,
     setScalar<&Rig::selfTestRest_s>, "Start-up self-test: the rest after each forward phase (s)."},
    {"timing", "servo5_degree_pause_us", Kind::Whole, 1, 0.0, PauseMax_us,
     getScalar<&Rig::preMoveDegreePause_us>, setScalar<&Rig::preMoveDegreePause_us>,
     "A replay walks servo 5 to a record's angle one degree per this pause (us)."},
    {"timing", "ramp", Kind::Flag, 1, 0.0, 1.0, getFlag<&Rig::rampOn>, setFlag<&Rig::rampOn>,
     "Acceleration ramp of moves, jogs and the self-test: true or false (false: every\n"
     "run starts at its full rate; docs/step-timing.md, \"Ramps\")."},
    {"timing", "ramp_start_rate_steps_per_s", Kind::Real, 1, 1.0, 100000.0,
     getScalar<&Rig::rampStartRate_steps_per_s>, setScalar<&Rig::rampStartRate_steps_per_s>,
     "The ramp's rate of the first and the last step (steps/s)."},
    {"timing", "ramp_acceleration_steps_per_s2", Kind::Real, 1, 1.0, 10000000.0,
     getScalar<&Rig::rampAcceleration_steps_per_s2>, setScalar<&Rig::rampAcceleration_steps_per_s2>,
     "The ramp's acceleration (steps/s^2)."},
    {"timing", "straight_lines", Kind::Flag, 1, 0.0, 1.0, getFlag<&Rig::straightLines>,
     setFlag<&Rig::straightLines>,
     "true: a move is split into segments that keep the effector within\n"
     "straight_line_tolerance_mm of the straight line; false: the cables step in\n"
     "proportion and the path bends (docs/step-timing.md, \"Straight lines\")."},
    {"timing", "straight_line_tolerance_mm", Kind::Real, 1, 0.001, 1000.0,
     getScalar<&Rig::straightLineTolerance_mm>, setScalar<&Rig::straightLineTolerance_mm>,
     "Straight lines: how far (mm) the effector may stray from the line."},
    {"timing", "idle_wait", Kind::Choice, 1, 0.0, 1.0, getIdleWait, setIdleWait,
     "How the controller waits for a command: \"watch\" (asleep on the directory,\n"
     "woken by a change) or \"busy_poll\" (one core busy, for a directory whose\n"
     "changes inotify cannot see)."},
    {"position", "resume_at_saved_position", Kind::Flag, 1, 0.0, 1.0,
     getFlag<&Rig::resumeAtSavedPosition>, setFlag<&Rig::resumeAtSavedPosition>,
     "true: start where the last run saved the position instead of at home; only\n"
     "for winches that hold their load unpowered (a worm gear, a brake) and tilt\n"
     "motors that cannot be turned by hand."},
};

const char* const Sections[] = {"geometry",  "winch",  "load",   "cables",  "tilt",
                                "run_state", "servos", "timing", "position"};

// The two words of a choice, for 0 and 1.
struct Words {
    const char* word[2];
};
Words choiceWords(const Setting& s) {
    if (std::strcmp(s.key, "idle_wait") == 0) return Words{{"watch", "busy_poll"}};
    return Words{{"low", "high"}};
}

// Settings the sample file prints commented out: the drum's alternative to
// steps_per_mm, the spring rate's to stiffness_n.
bool isAlternative(const Setting& s) {
    return s.get == getDrum<0> || s.get == getDrum<1> || s.get == getDrum<2> ||
           s.get == getSpring<0> || s.get == getSpring<1>;
}

// Integers in the file, or numbers.
bool isWhole(Kind kind) {
    return kind != Kind::Real && kind != Kind::Reals && kind != Kind::Anchors;
}

// ---- Messages ----------------------------------------------------------------------

std::string exactNumber(double v) {
    return shortestDecimal(v);
}

std::string realText(double v) {
    return shortestTomlFloat(v);
}

std::string wholeText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

std::string label(const Setting& s) {
    return std::string("[") + s.section + "] " + s.key;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t change = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min(std::min(row[j] + 1, row[j - 1] + 1), change);
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known setting nearest to an unknown key in section (a key of another
// section counts a little farther).
const Setting& nearestSetting(std::string_view section, std::string_view key) {
    const Setting* best = &Settings[0];
    std::size_t bestDistance = static_cast<std::size_t>(-1);
    for (const Setting& s : Settings) {
        const std::size_t d = editDistance(key, s.key) + (section == s.section ? 0 : 2);
        if (d < bestDistance) {
            bestDistance = d;
            best = &s;
        }
    }
    return *best;
}

const char* nearestSection(std::string_view name) {
    const char* best = Sections[0];
    std::size_t bestDistance = static_cast<std::size_t>(-1);
    for (const char* s : Sections) {
        const std::size_t d = editDistance(name, s);
        if (d < bestDistance) {
            bestDistance = d;
            best = s;
        }
    }
    return best;
}

const char* typeName(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "a date or time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

// What the value of a setting looks like, for "give ..." (from the default).
std::string example(const Setting& s);

// One reading of one file: its faults and warnings, and where each setting
// was given.
class Reader {
  public:
    Reader(const char* name, RigFileResult& result) : name_(name), result_(result) {}

    void fault(const toml::source_region& where, const std::string& what) {
        faults_.push_back(Line{where.begin.line, where.begin.column, what});
    }
    void warn(const toml::source_region& where, const std::string& what) {
        warnings_.push_back(Line{where.begin.line, where.begin.column, "warning: " + what});
    }
    std::size_t faults() const { return faults_.size(); }
    // The lines into the result, in the order of the file.
    void finish() {
        write(faults_, result_.errors, FaultsShown);
        write(warnings_, result_.warnings, warnings_.size());
        if (faults_.size() > FaultsShown) {
            result_.errors += std::string(name_) + ": " +
                              std::to_string(faults_.size() - FaultsShown) +
                              " more faults not shown\n";
        }
    }

  private:
    struct Line {
        toml::source_index line, column;
        std::string text;
    };
    void write(std::vector<Line>& lines, std::string& into, std::size_t shown) const {
        std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
            char at[64];
            std::snprintf(at, sizeof at, ":%u:%u: ", static_cast<unsigned>(lines[i].line),
                          static_cast<unsigned>(lines[i].column));
            into += name_;
            into += at;
            // Keys, values and the parser's words may hold any byte of the
            // file: none may end the line or move the terminal's cursor.
            into += escapedBytes(lines[i].text, EscapeStyle::Terminal);
            into += "\n";
        }
    }
    const char* name_;
    RigFileResult& result_;
    std::vector<Line> faults_;
    std::vector<Line> warnings_;
};

std::string rangeText(const Setting& s) {
    const bool whole = isWhole(s.kind);
    const std::string lo = whole ? wholeText(s.min) : exactNumber(s.min);
    const std::string hi = whole ? wholeText(s.max) : exactNumber(s.max);
    return (whole ? "an integer from " : "a number from ") + lo + " to " + hi;
}

// Reads one number of a setting; false (and a fault) when it is not one.
bool readNumber(Reader& r, const Setting& s, const toml::node& n, const char* element,
                double& value) {
    const bool whole = isWhole(s.kind);
    if (n.is_integer()) {
        value = static_cast<double>(n.as_integer()->get());
    } else if (n.is_floating_point() && !whole) {
        value = n.as_floating_point()->get();
    } else {
        r.fault(n.source(), label(s) + ": " + element + typeName(n) + " where " +
                                (whole ? "an integer" : "a number") + " is wanted; give " +
                                rangeText(s) + ", e.g. " + example(s));
        return false;
    }
    if (!(value >= s.min && value <= s.max)) {
        const std::string shown =
            n.is_integer() ? std::to_string(n.as_integer()->get()) : exactNumber(value);
        r.fault(n.source(),
                label(s) + ": " + element + shown + " is out of range; give " + rangeText(s));
        return false;
    }
    return true;
}

// Where each setting was given (none: not given).
struct Given {
    bool given = false;
    toml::source_region where{};
};

std::size_t indexOf(const Setting& s) {
    return static_cast<std::size_t>(&s - &Settings[0]);
}
constexpr std::size_t SettingCount = sizeof Settings / sizeof Settings[0];

const Setting& settingNamed(const char* section, const char* key) {
    for (const Setting& s : Settings) {
        if (std::strcmp(s.section, section) == 0 && std::strcmp(s.key, key) == 0) return s;
    }
    std::abort();  // a name below that the table lacks: a fault of this file
}

void readSetting(Reader& r, const Setting& s, const toml::node& n, Target& t) {
    switch (s.kind) {
        case Kind::Real:
        case Kind::Whole: {
            double v = 0.0;
            if (readNumber(r, s, n, "", v)) s.set(t, 0, v);
            return;
        }
        case Kind::Choice: {
            const Words w = choiceWords(s);
            const auto* text = n.as_string();
            for (int i = 0; i < 2 && text != nullptr; ++i) {
                if (text->get() != w.word[i]) continue;
                s.set(t, 0, i);
                return;
            }
            r.fault(n.source(), label(s) + ": " +
                                    (text != nullptr ? "\"" + text->get() + "\"" : typeName(n)) +
                                    " is not one of its words; give \"" + w.word[0] + "\" or \"" +
                                    w.word[1] + "\"");
            return;
        }
        case Kind::Flag: {
            if (s.count == 1) {
                const auto* flag = n.as_boolean();
                if (flag != nullptr) {
                    s.set(t, 0, flag->get() ? 1.0 : 0.0);
                    return;
                }
                r.fault(n.source(), label(s) + ": " + typeName(n) +
                                        " where a boolean is wanted; give true or false");
                return;
            }
            const toml::array* values = n.as_array();
            if (values == nullptr || values->size() != s.count) {
                char what[96];
                std::snprintf(what, sizeof what, "%s%s where an array of %zu booleans is wanted",
                              values != nullptr ? "an array of " : typeName(n),
                              values != nullptr ? std::to_string(values->size()).c_str() : "",
                              s.count);
                r.fault(n.source(), label(s) + ": " + what + "; give e.g. " + example(s));
                return;
            }
            for (std::size_t i = 0; i < s.count; ++i) {
                const toml::node& e = *values->get(i);
                const auto* flag = e.as_boolean();
                if (flag != nullptr) {
                    s.set(t, i, flag->get() ? 1.0 : 0.0);
                } else {
                    r.fault(e.source(), label(s) + ": element " + std::to_string(i + 1) + ": " +
                                            typeName(e) +
                                            " where a boolean is wanted; give true or false");
                }
            }
            return;
        }
        case Kind::Anchors: {
            const toml::array* points = n.as_array();
            bool shape = points != nullptr && points->size() == CableCount;
            for (std::size_t i = 0; shape && i < CableCount; ++i) {
                const toml::array* p = (*points)[i].as_array();
                shape = p != nullptr && p->size() == 3;
            }
            if (!shape) {
                r.fault(n.source(), label(s) + ": " + typeName(n) +
                                        " of the wrong shape; give three points [x, y, z] in "
                                        "mm, e.g. " +
                                        example(s));
                return;
            }
            for (std::size_t i = 0; i < CableCount * 3; ++i) {
                const toml::node& c = *(*(*points)[i / 3].as_array()).get(i % 3);
                char element[48];
                std::snprintf(element, sizeof element, "anchor %zu %c: ", i / 3 + 1, "xyz"[i % 3]);
                double v = 0.0;
                if (readNumber(r, s, c, element, v)) s.set(t, i, v);
            }
            return;
        }
        case Kind::Reals:
        case Kind::Wholes:
        case Kind::Pins:
        case Kind::Lines: {
            if (s.count == 1) {
                double v = 0.0;
                if (readNumber(r, s, n, "", v)) s.set(t, 0, v);
                return;
            }
            const toml::array* values = n.as_array();
            if (values == nullptr || values->size() != s.count) {
                char what[96];
                std::snprintf(what, sizeof what, "%s%s where an array of %zu %s is wanted",
                              values != nullptr ? "an array of " : typeName(n),
                              values != nullptr ? std::to_string(values->size()).c_str() : "",
                              s.count, isWhole(s.kind) ? "integers" : "numbers");
                r.fault(n.source(), label(s) + ": " + what + "; give e.g. " + example(s));
                return;
            }
            for (std::size_t i = 0; i < s.count; ++i) {
                double v = 0.0;
                char element[32];
                std::snprintf(element, sizeof element, "element %zu: ", i + 1);
                if (readNumber(r, s, *values->get(i), element, v)) s.set(t, i, v);
            }
            return;
        }
    }
}

// The value as the file writes it; the anchors one point a line in the
// sample file, all on one line in a message.
std::string valueText(const Setting& s, const Target& t, bool oneLine = false) {
    switch (s.kind) {
        case Kind::Real:
            return realText(s.get(t, 0));
        case Kind::Whole:
            return wholeText(s.get(t, 0));
        case Kind::Choice:
            return std::string("\"") + choiceWords(s).word[s.get(t, 0) != 0.0 ? 1 : 0] + "\"";
        case Kind::Flag: {
            if (s.count == 1) return s.get(t, 0) != 0.0 ? "true" : "false";
            std::string out = "[";
            for (std::size_t i = 0; i < s.count; ++i) {
                if (i > 0) out += ", ";
                out += s.get(t, i) != 0.0 ? "true" : "false";
            }
            return out + "]";
        }
        case Kind::Anchors: {
            std::string out = oneLine ? "[" : "[\n";
            for (std::size_t p = 0; p < CableCount; ++p) {
                out += oneLine ? (p == 0 ? "[" : ", [") : "    [";
                for (std::size_t c = 0; c < 3; ++c) {
                    if (c > 0) out += ", ";
                    out += realText(s.get(t, p * 3 + c));
                }
                out += oneLine ? "]" : "],\n";
            }
            return out + "]";
        }
        case Kind::Reals:
        case Kind::Wholes:
        case Kind::Pins:
        case Kind::Lines:
            break;
    }
    const auto element = [&](std::size_t i) {
        return s.kind == Kind::Reals ? realText(s.get(t, i)) : wholeText(s.get(t, i));
    };
    if (s.count == 1) return element(0);
    std::string out = "[";
    for (std::size_t i = 0; i < s.count; ++i) {
        if (i > 0) out += ", ";
        out += element(i);
    }
    return out + "]";
}

std::string example(const Setting& s) {
    const Target defaults;
    // The drum's: a common 30 mm drum on a 200-step motor at 16 microsteps.
    // The spring rate's: a 1 mm braided line of about 20 kN.
    const std::string value = s.get == getDrum<0>     ? std::string("30.0")
                              : s.get == getDrum<1>   ? std::string("200")
                              : s.get == getDrum<2>   ? std::string("16")
                              : s.get == getSpring<0> ? std::string("20.0")
                              : s.get == getSpring<1> ? std::string("1000.0")
                                                      : valueText(s, defaults, true);
    return std::string(s.key) + " = " + value;
}

// ---- Checks across settings ---------------------------------------------------------

// The pins by their use, for "two outputs on one pin" and the reserved pins.
struct PinUse {
    int bcm;
    const Setting* setting;
    std::size_t element;
    bool output;  // a pin the controller writes (not a servo line)
};

std::string pinName(const PinUse& p) {
    if (p.setting->count == 1) return label(*p.setting);
    return label(*p.setting) + " element " + std::to_string(p.element + 1);
}

const toml::source_region& whereOf(const Given (&given)[SettingCount], const Setting& s) {
    return given[indexOf(s)].where;
}

void checkPins(Reader& r, const Target& t, const Given (&given)[SettingCount]) {
    std::vector<PinUse> uses;
    const Target defaults;
    for (const Setting& s : Settings) {
        if (s.kind != Kind::Pins && s.kind != Kind::Lines) continue;
        for (std::size_t i = 0; i < s.count; ++i) {
            uses.push_back(PinUse{static_cast<int>(s.get(t, i)), &s, i, s.kind == Kind::Pins});
        }
    }
    for (std::size_t a = 0; a < uses.size(); ++a) {
        const PinUse& p = uses[a];
        if (!given[indexOf(*p.setting)].given) continue;
        const toml::source_region& where = whereOf(given, *p.setting);
        for (std::size_t b = 0; b < uses.size(); ++b) {
            if (b == a || uses[b].bcm != p.bcm) continue;
            // Reported once, at the later of two given settings.
            if (b > a && given[indexOf(*uses[b].setting)].given) continue;
            r.fault(where, pinName(p) + ": GPIO " + std::to_string(p.bcm) + " is also " +
                               pinName(uses[b]) + ": two axes on one pin; give each its own GPIO");
            break;
        }
        const bool isDefault = static_cast<int>(p.setting->get(defaults, p.element)) == p.bcm;
        switch (p.bcm) {
            case 0:
            case 1:
                // The HAT's identification EEPROM (ID_SD, ID_SC): the firmware
                // clocks it at boot. The default rig's winch 2 direction sits
                // on GPIO 0 and is kept (docs/raspberry-pi.md, its traps).
                if (isDefault) {
                    r.warn(where, pinName(p) + ": GPIO " + std::to_string(p.bcm) +
                                      " is the HAT EEPROM's bus: force_eeprom_read=0 in "
                                      "config.txt, no HAT with an EEPROM");
                } else {
                    r.fault(where, pinName(p) + ": GPIO " + std::to_string(p.bcm) +
                                       " is reserved for the HAT EEPROM (ID_SD, ID_SC); give a "
                                       "GPIO from 2 to 27");
                }
                break;
            case 14:
            case 15:
                r.warn(where, pinName(p) + ": GPIO " + std::to_string(p.bcm) +
                                  " is the serial console's: enable_uart=0 in config.txt, no "
                                  "console=serial0 in cmdline.txt");
                break;
            case 7:
            case 8:
            case 9:
            case 10:
            case 11:
                r.warn(where, pinName(p) + ": GPIO " + std::to_string(p.bcm) +
                                  " is SPI0's: dtparam=spi=off in config.txt");
                break;
            default:
                break;
        }
    }
}

void checkServos(Reader& r, const Target& t, const Given (&given)[SettingCount]) {
    const Setting& lo = settingNamed("servos", "min_deg");
    const Setting& hi = settingNamed("servos", "max_deg");
    if (t.rig.servoMin_deg >= t.rig.servoMax_deg) {
        const Setting& at = given[indexOf(hi)].given ? hi : lo;
        r.fault(whereOf(given, at), label(at) + ": min_deg " + std::to_string(t.rig.servoMin_deg) +
                                        " is not below max_deg " +
                                        std::to_string(t.rig.servoMax_deg) +
                                        "; give min_deg < max_deg");
    }
    const Setting& p0 = settingNamed("servos", "pulse_at_0_deg_us");
    const Setting& p180 = settingNamed("servos", "pulse_at_180_deg_us");
    if (t.rig.servoPulseAt0_us == t.rig.servoPulseAt180_us) {
        const Setting& at = given[indexOf(p180)].given ? p180 : p0;
        r.fault(whereOf(given, at), label(at) +
                                        ": the widths at 0 and at 180 degrees are equal: the "
                                        "servo would never move; give two different widths");
    }
}

// steps_per_mm, or the drum's three numbers instead.
void checkDrum(Reader& r, Target& t, const Given (&given)[SettingCount]) {
    const Setting& direct = settingNamed("winch", "steps_per_mm");
    const Setting* drum[3] = {&settingNamed("winch", "drum_diameter_mm"),
                              &settingNamed("winch", "motor_steps_per_turn"),
                              &settingNamed("winch", "microsteps")};
    int count = 0;
    const Setting* first = nullptr;
    for (const Setting* d : drum) {
        if (!given[indexOf(*d)].given) continue;
        ++count;
        if (first == nullptr) first = d;
    }
    if (count == 0) return;
    if (given[indexOf(direct)].given) {
        r.fault(whereOf(given, *first), label(*first) +
                                            ": steps_per_mm is given too; give either "
                                            "steps_per_mm or the drum's three numbers");
        return;
    }
    if (count < 3) {
        std::string missing;
        for (const Setting* d : drum) {
            if (given[indexOf(*d)].given) continue;
            missing += missing.empty() ? "" : " and ";
            missing += d->key;
        }
        r.fault(whereOf(given, *first),
                label(*first) + ": the drum needs " + missing + " too; give all three");
        return;
    }
    const double pi = std::acos(-1.0);
    t.rig.stepsPerMm = t.drum[1] * t.drum[2] / (pi * t.drum[0]);
    if (!(t.rig.stepsPerMm >= direct.min && t.rig.stepsPerMm <= direct.max)) {
        r.fault(whereOf(given, *first),
                label(*first) + ": the drum gives " + exactNumber(t.rig.stepsPerMm) +
                    " steps per mm, out of range; steps_per_mm is " + rangeText(direct));
    }
}

// The load: tension limits that leave room between them, and an effector
// that weighs something when a payload is given.
void checkLoad(Reader& r, const Target& t, const Given (&given)[SettingCount]) {
    const Setting& lo = settingNamed("load", "tension_min_n");
    const Setting& hi = settingNamed("load", "tension_max_n");
    if (!(t.rig.tensionMin_N < t.rig.tensionMax_N)) {
        const Setting& at = given[indexOf(hi)].given ? hi : lo;
        r.fault(whereOf(given, at),
                label(at) + ": tension_min_n " + exactNumber(t.rig.tensionMin_N) +
                    " is not below tension_max_n " + exactNumber(t.rig.tensionMax_N) +
                    "; give tension_min_n < tension_max_n");
    }
    const Setting& payload = settingNamed("load", "payload_kg");
    if (t.rig.payload_kg > 0.0 && !(t.rig.effectorMass_kg > 0.0)) {
        r.fault(whereOf(given, payload),
                label(payload) +
                    ": a payload on an effector of no mass: without its payload every cable "
                    "would carry nothing and go slack; give effector_mass_kg too (the "
                    "effector weighed without its payload)");
    }
}

// The cables' stiffness: stiffness_n, or a spring rate at a length instead;
// and the stretch compensation only with a weight and a stiffness.
void checkStiffness(Reader& r, Target& t, const Given (&given)[SettingCount]) {
    const Setting& direct = settingNamed("cables", "stiffness_n");
    const Setting& rate = settingNamed("cables", "stiffness_n_per_mm");
    const Setting& length = settingNamed("cables", "at_length_mm");
    const bool rateGiven = given[indexOf(rate)].given;
    const bool lengthGiven = given[indexOf(length)].given;
    if (rateGiven || lengthGiven) {
        const Setting& first = rateGiven ? rate : length;
        if (given[indexOf(direct)].given) {
            r.fault(whereOf(given, first), label(first) +
                                               ": stiffness_n is given too; give either "
                                               "stiffness_n or stiffness_n_per_mm with "
                                               "at_length_mm");
        } else if (!rateGiven || !lengthGiven) {
            r.fault(whereOf(given, first), label(first) + ": the spring rate needs " +
                                               (rateGiven ? length.key : rate.key) +
                                               " too; give both");
        } else {
            t.rig.cableStiffness_N = strainStiffness_N(t.spring[0], t.spring[1]);
            if (!(t.rig.cableStiffness_N <= direct.max)) {
                r.fault(whereOf(given, first),
                        label(first) +
                            ": the spring rate gives EA = " + exactNumber(t.rig.cableStiffness_N) +
                            " N, out of range; stiffness_n is " + rangeText(direct));
            }
        }
    }
    // The compensation needs both a weight and a stiffness: without either
    // there is no stretch to compute, and a file that asks for it would say
    // the moves are compensated while none is.
    const Setting& stretch = settingNamed("cables", "stretch");
    if (t.rig.stretch && !(rigLoad_N(t.rig) > 0.0)) {
        r.fault(whereOf(given, stretch),
                label(stretch) +
                    ": no weight to stretch the cables: with no effector_mass_kg in [load] "
                    "nothing would be compensated; give the effector's mass, or false");
    } else if (t.rig.stretch && !(t.rig.cableStiffness_N > 0.0)) {
        r.fault(whereOf(given, stretch),
                label(stretch) +
                    ": no stiffness to compute the stretch from: with no stiffness_n (or "
                    "stiffness_n_per_mm and at_length_mm) the cables count as stiff and "
                    "nothing would be compensated; measure it (docs/calibration.md), or give "
                    "false");
    }
}

// "", or why the anchors look given in metres: every one of them close to the
// home position.
std::string metresInsteadOfMillimetres(const std::array<std::array<double, 3>, CableCount>& a) {
    double farthest_mm = 0.0;
    for (const auto& anchor : a) {
        farthest_mm = std::fmax(farthest_mm, std::hypot(anchor[0], anchor[1], anchor[2]));
    }
    if (!(farthest_mm < PlausibleAnchorDistance_mm)) return "";
    char within[32];
    std::snprintf(within, sizeof within, "%.1f", farthest_mm);
    return std::string("every anchor lies within ") + within +
           " mm of the home position, a rig smaller than the effector it carries: metres "
           "instead of millimetres? (anchors_mm is in mm: 0.8 m is 800.0)";
}

// The anchors: a triangle above the home position that holds it, and a
// home inside its own workspace.
void checkGeometry(Reader& r, const Target& t, const Given (&given)[SettingCount]) {
    const Setting& anchors = settingNamed("geometry", "anchors_mm");
    const bool anchorsGiven = given[indexOf(anchors)].given;
    const auto& a = t.rig.anchors_mm;
    // A fault the anchors' scale may explain says so too.
    const std::string scale = metresInsteadOfMillimetres(a);
    const std::string scaleNote = scale.empty() ? "" : " (" + label(anchors) + ": " + scale + ")";
    const auto at = [&](const Setting& s) -> const Setting& {
        return given[indexOf(s)].given || !anchorsGiven ? s : anchors;
    };
    for (std::size_t i = 0; i < CableCount; ++i) {
        if (!(a[i][2] > 0.0)) {
            r.fault(whereOf(given, anchors),
                    label(anchors) + ": anchor " + std::to_string(i + 1) +
                        " is at Z = " + exactNumber(a[i][2]) +
                        " mm, not above the home position; give every anchor a Z above 0");
            return;
        }
    }
    // Twice the signed area of the triangle seen from above, and the side of
    // each edge the home position lies on.
    const auto side = [&](std::size_t i, std::size_t j, double x, double y) {
        return (a[j][0] - a[i][0]) * (y - a[i][1]) - (a[j][1] - a[i][1]) * (x - a[i][0]);
    };
    const double area2 = side(0, 1, a[2][0], a[2][1]);
    double longest = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t j = (i + 1) % 3;
        longest = std::fmax(longest, std::hypot(a[j][0] - a[i][0], a[j][1] - a[i][1]));
    }
    // Under 1 mm between the line through two anchors and the third: no
    // triangle to hang from.
    if (!(std::fabs(area2) >= longest * 1.0) || longest == 0.0) {
        r.fault(whereOf(given, anchors),
                label(anchors) +
                    ": seen from above the three anchors lie on one line (or in one point): "
                    "they hold no triangle; give three anchors around the home position" +
                    scaleNote);
        return;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t j = (i + 1) % 3;
        if (side(i, j, 0.0, 0.0) * area2 <= 0.0) {
            r.fault(whereOf(given, anchors),
                    label(anchors) +
                        ": the home position (0, 0) lies outside the triangle of "
                        "the anchors seen from above, beyond the side of anchors " +
                        std::to_string(i + 1) + " and " + std::to_string(j + 1) +
                        "; measure the anchors from the home position");
            return;
        }
    }
    const WorkspaceVerdict home = workspaceVerdict(0.0, 0.0, 0.0, anchorPositions(t.rig), t.rig);
    if (home.limit == WorkspaceLimit::Inside) {
        if (!scale.empty()) r.warn(whereOf(given, anchors), label(anchors) + ": " + scale);
        return;
    }
    const Setting* limit = &anchors;
    switch (home.limit) {
        case WorkspaceLimit::AnchorPlane:
            limit = &at(settingNamed("geometry", "anchor_plane_margin_mm"));
            break;
        case WorkspaceLimit::Triangle:
            limit = &at(settingNamed("geometry", "triangle_margin_mm"));
            break;
        case WorkspaceLimit::CableLength:
            limit = &at(settingNamed("winch", "cable_length_max_mm"));
            break;
        case WorkspaceLimit::Slack:
        case WorkspaceLimit::Overload: {
            // The limit when given, else the mass that makes it count.
            const Setting& bound = settingNamed(
                "load", home.limit == WorkspaceLimit::Slack ? "tension_min_n" : "tension_max_n");
            const Setting& mass = settingNamed("load", "effector_mass_kg");
            limit = given[indexOf(bound)].given || !given[indexOf(mass)].given ? &at(bound) : &mass;
            break;
        }
        case WorkspaceLimit::Inside:
            break;
    }
    char why[256];
    describeWorkspaceVerdict(home, why, sizeof why, t.rig);
    r.fault(whereOf(given, *limit),
            label(*limit) + ": the home position lies outside its own workspace: " + why +
                "; move the anchors or ease the limit" + scaleNote);
}

// ---- Reading -------------------------------------------------------------------------

// Where the first byte beyond ASCII lies outside a comment, if one does.
// Every key and value of a rig file is ASCII; only its comments may hold
// other text. toml++ 3.3 reaches an unreachable point (undefined behaviour)
// on some bytes beyond ASCII in keys and strings, so those never reach it.
// Strings are followed as TOML writes them, so that a "#" inside one starts
// no comment.
struct Place {
    bool found = false;
    toml::source_index line = 1, column = 1;
    unsigned char byte = 0;
};
Place beyondAsciiOutsideComments(const std::string& text) {
    enum class In : unsigned char { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Plain;
    Place at;
    const auto triple = [&](std::size_t i, char quote) {
        return i + 2 < text.size() && text[i + 1] == quote && text[i + 2] == quote;
    };
    toml::source_index line = 1, column = 1;
    std::size_t i = 0;
    // Past bytes of the construct just read (quotes, an escaped byte).
    const auto skip = [&](std::size_t n) {
        i += n;
        column += static_cast<toml::source_index>(n);
    };
    for (; i < text.size(); ++i, ++column) {
        const char c = text[i];
        if (c == '\n') {
            line += 1;
            column = 0;
            if (in != In::MultiBasic && in != In::MultiLiteral) in = In::Plain;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80 && in != In::Comment) {
            at.found = true;
            at.line = line;
            at.column = column;
            at.byte = static_cast<unsigned char>(c);
            return at;
        }
        switch (in) {
            case In::Plain:
                if (c == '#') {
                    in = In::Comment;
                } else if (c == '"' || c == '\'') {
                    const bool multi = triple(i, c);
                    in = c == '"' ? (multi ? In::MultiBasic : In::Basic)
                                  : (multi ? In::MultiLiteral : In::Literal);
                    if (multi) skip(2);
                }
                break;
            case In::Comment:
                break;
            case In::Basic:
            case In::MultiBasic:
                // An escape takes the next byte, whatever it is (a line
                // end too, in a multi-line string: counted above next time).
                if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                    skip(1);
                } else if (c == '"' && (in == In::Basic || triple(i, '"'))) {
                    if (in == In::MultiBasic) skip(2);
                    in = In::Plain;
                }
                break;
            case In::Literal:
            case In::MultiLiteral:
                if (c == '\'' && (in == In::Literal || triple(i, '\''))) {
                    if (in == In::MultiLiteral) skip(2);
                    in = In::Plain;
                }
                break;
        }
    }
    return at;
}

template <std::size_t N>
bool known(const char* const (&list)[N], std::string_view name) {
    for (const char* s : list) {
        if (name == s) return true;
    }
    return false;
}

}  // namespace

std::uint64_t rigHash(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a 64-bit offset basis
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;  // FNV-1a 64-bit prime
    }
    return h;
}

std::uint64_t rigSettingsHash(const Rig& rig) {
    return rigHash(rigFileText(rig));
}

RigFileResult checkRigText(const std::string& text, const char* name, Rig& rigOut) {
    RigFileResult result;
    result.status = RigFileStatus::Refused;
    result.hash = rigHash(text);
    Reader r(name, result);
    const Place beyond = beyondAsciiOutsideComments(text);
    if (beyond.found) {
        char what[160];
        std::snprintf(what, sizeof what,
                      "byte 0x%02x is not ASCII: a rig file's keys and values are ASCII, only "
                      "its comments may hold other text",
                      beyond.byte);
        toml::source_region where{};
        where.begin = toml::source_position{beyond.line, beyond.column};
        r.fault(where, what);
        r.finish();
        return result;
    }
    toml::parse_result parsed = toml::parse(std::string_view(text), std::string_view(name));
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        r.fault(e.source(), std::string("not TOML: ") + std::string(e.description()));
        r.finish();
        return result;
    }
    Target t;
    t.rig = rigOut;
    Given given[SettingCount];
    for (auto&& [sectionKey, sectionNode] : parsed.table()) {
        const std::string_view section = sectionKey.str();
        if (!sectionNode.is_table()) {
            if (known(Sections, section)) {
                r.fault(sectionKey.source(), std::string("[") + std::string(section) +
                                                 "]: " + typeName(sectionNode) +
                                                 " where a section is wanted; write it as [" +
                                                 std::string(section) + "]");
            } else {
                const Setting& near = nearestSetting("", section);
                r.fault(sectionKey.source(), std::string(section) +
                                                 ": unknown key outside every section; did "
                                                 "you mean " +
                                                 label(near) + "?");
            }
            continue;
        }
        if (!known(Sections, section)) {
            r.fault(sectionKey.source(), std::string("[") + std::string(section) +
                                             "]: unknown section; did you mean [" +
                                             nearestSection(section) + "]?");
            continue;
        }
        for (auto&& [key, node] : *sectionNode.as_table()) {
            const Setting* setting = nullptr;
            for (const Setting& s : Settings) {
                if (section == s.section && key.str() == s.key) setting = &s;
            }
            if (setting == nullptr) {
                r.fault(key.source(), std::string("[") + std::string(section) + "] " +
                                          std::string(key.str()) + ": unknown key; did you mean " +
                                          label(nearestSetting(section, key.str())) + "?");
                continue;
            }
            given[indexOf(*setting)] = Given{true, key.source()};
            readSetting(r, *setting, node, t);
        }
    }
    // The checks across settings judge whole values only.
    if (r.faults() == 0) {
        checkDrum(r, t, given);
        checkLoad(r, t, given);
        checkStiffness(r, t, given);
    }
    if (r.faults() == 0) {
        checkPins(r, t, given);
        checkServos(r, t, given);
        checkGeometry(r, t, given);
    }
    r.finish();
    if (r.faults() == 0) {
        result.status = RigFileStatus::Loaded;
        result.errors.clear();
        rigOut = t.rig;
    }
    return result;
}

RigFileResult readRigFile(const char* path, Rig& rigOut) {
    RigFileResult result;
    struct stat st {};
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(path, O_RDONLY, st, why);
    if (fd < 0) {
        const int error = errno;
        if (why == OpenFailure::Failed && error == ENOENT) return result;  // Absent
        result.status = RigFileStatus::Refused;
        std::string what;
        struct stat name {};
        if (why == OpenFailure::NotRegular) {
            const bool named = lstat(path, &name) == 0;
            what = !named                   ? "not a regular file"
                   : S_ISLNK(name.st_mode)  ? "a symbolic link"
                   : S_ISDIR(name.st_mode)  ? "a directory"
                   : S_ISFIFO(name.st_mode) ? "a FIFO"
                   : S_ISSOCK(name.st_mode) ? "a socket"
                                            : "not a regular file";
            result.errors = std::string(path) + " is " + what +
                            ": not read; the rig file must be a regular file";
        } else {
            result.errors = std::string(path) + ": cannot open: " + std::strerror(error);
        }
        result.errors += ": nothing started\n";
        return result;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            result.status = RigFileStatus::Refused;
            result.errors = std::string(path) + ": cannot read: " + std::strerror(error) +
                            ": nothing started\n";
            return result;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > RigFileMax_bytes) {
            close(fd);
            result.status = RigFileStatus::Refused;
            result.errors = std::string(path) + ": larger than " +
                            std::to_string(RigFileMax_bytes) +
                            " bytes: not a rig file: nothing started\n";
            return result;
        }
    }
    close(fd);
    result = checkRigText(text, path, rigOut);
    result.device = static_cast<std::uint64_t>(st.st_dev);
    result.inode = static_cast<std::uint64_t>(st.st_ino);
    result.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    result.size = static_cast<std::int64_t>(st.st_size);
    return result;
}

std::string rigFileText(const Rig& rigIn) {
    Target t;
    t.rig = rigIn;
    std::string out =
        "# cablerig.toml: the rig, read by the controller and every program beside it\n"
        "# from their working directory at start-up (docs/operation.md, \"The rig\n"
        "# file\"). A key left out keeps the default rig's value. Pins are BCM GPIO\n"
        "# numbers; the header pin of each is in the comment above it.\n";
    const char* section = "";
    for (const Setting& s : Settings) {
        if (std::strcmp(section, s.section) != 0) {
            section = s.section;
            out += std::string("\n[") + section + "]\n";
        }
        out += "\n";
        std::string comment = s.comment;
        std::size_t start = 0;
        while (start <= comment.size()) {
            const std::size_t end = comment.find('\n', start);
            const std::size_t stop = end == std::string::npos ? comment.size() : end;
            out += "# " + comment.substr(start, stop - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (s.kind == Kind::Pins || s.kind == Kind::Lines) {
            std::string headers = "# header pins:";
            for (std::size_t i = 0; i < s.count; ++i) {
                headers += (i == 0 ? " " : ", ") +
                           std::to_string(pinmap::headerPinOfBcm(static_cast<int>(s.get(t, i))));
            }
            out += headers + "\n";
        }
        if (isAlternative(s)) {
            out += "# " + example(s) + "\n";
        } else {
            out += std::string(s.key) + " = " + valueText(s, t) + "\n";
        }
    }
    return out;
}

namespace {

RigFileResult& inEffectFile() {
    static RigFileResult r;
    return r;
}

// 0 until loadRig sets it.
std::uint64_t& inEffectHash() {
    static std::uint64_t h = 0;
    return h;
}

}  // namespace

bool loadRig(const char* program, const char* path) {
    Rig loaded;
    const char* name = path != nullptr ? path : RigFileName;
    RigFileResult result = readRigFile(name, loaded);
    std::string lines = result.status == RigFileStatus::Refused ? result.errors : result.warnings;
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        std::fprintf(stderr, "%s: %s\n", program, lines.substr(start, end - start).c_str());
        start = end == std::string::npos ? lines.size() : end + 1;
    }
    if (result.status == RigFileStatus::Refused) return false;
    if (result.status == RigFileStatus::Loaded) installRig(loaded);
    inEffectFile() = result;
    inEffectHash() = rigSettingsHash(rig());
    return true;
}

const RigFileResult& rigInEffectFile() {
    return inEffectFile();
}

std::uint64_t rigInEffectHash() {
    return inEffectHash() != 0 ? inEffectHash() : rigSettingsHash(rig());
}
