// Every compiled-in setting of the controller, one constant each, with its
// unit and the reason for its value. The ones that describe the machine
// (geometry, winches, tilt, pins, servos, pace) are the default rig's: the
// rig in effect, rig() in common/rig.h, starts from them and a cablerig.toml
// may replace each (docs/operation.md, "The rig file"). The rest are fixed
// when the controller is built.
//
// docs/protocol.md is the normative description of the command file and the
// positions file; docs/wiring.md of the pins; docs/step-timing.md of the pace.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// ---- Calibration and geometry ---------------------------------------------------

// The winches: one cable each, from its anchor to the effector. Every table
// and loop over the cables (the axis table's winch rows, the anchors, the
// cable lengths, the rig file's per-winch settings, the status file's
// cables) takes its size from this; the few computations that hold for three
// cables alone (the trilateration, the statics' 3x3 solve, the anchor
// triangle of the workspace) say so with a static_assert on it.
// docs/code-overview.md, "Adding an axis or a kinematics", lists what else a
// different count touches.
constexpr std::size_t CableCount = 3;

// Winch motor steps per millimetre of cable (the winch drum and its stepper).
// Every Cartesian coordinate and cable length inside the controller is in
// these steps.
constexpr double StepsPermm = 82.30432098765432;

// The three winch anchors form an equilateral triangle of 895 mm sides,
// centred over the origin. Anchors 1 and 3 lie at -/+ half a side in X...
constexpr double AnchorHalfSide_mm = 447.5;
// ...at this Y (the triangle's circumradius minus its height)...
constexpr double AnchorOuterY_mm = 258.36425007759476;
// ...and anchor 2 lies this far from them in -Y (the triangle's height).
constexpr double AnchorRowSpacing_mm = 775.0927329256447;
// Anchor height: anchor 2 is exactly 600 mm (the calibration cable) from the
// calibration point (0, -23 mm, 0), so Z = sqrt(600^2 - (M2Y + 23)^2).
constexpr double CalibrationCableSquared_mm2 = 360000.0;
constexpr double CalibrationOffset_mm = 23.0;

// The tilt platform aims from this height above the origin (mm).
constexpr double TiltReferenceHeight_mm = 373.0;
// Radians to degrees uses this short pi on purpose: stored tilt positions of
// existing rigs were made with it.
constexpr double ShortPi = 3.1415927;
constexpr double DegreesPerHalfTurn = 180.0;
// Tilt-motor steps per degree of platform tilt (gear ratio of the platform).
constexpr double TiltStepsPerDegree = 5.55555556;

// ---- Workspace (docs/operation.md, "The workspace") ----------------------------------
// A target the rig can hold with all three cables taut. Cable i carries, of
// the effector's weight, exactly its barycentric share of the effector's
// position in the anchor triangle, and its tension is that share times
// (cable length / depth below the anchor plane). Hence the three limits:

// Depth below the anchor plane (mm). Closer, the cables run nearly flat and
// their tension grows without bound: at this depth under the centre each
// cable already pulls 3.5 times the effector's weight (share 1/3 times
// 519 mm / 50 mm), and the effector meets the frame above it.
constexpr double AnchorPlaneMargin_mm = 50.0;
// Distance inside each side of the anchor triangle (mm). The cable opposite a
// side carries (distance to that side / 775 mm, the triangle's height) of the
// weight: under 6.5 % here, and the jerk of a move's start or of the tilt and
// servo motion is enough to slacken it and let the effector swing.
constexpr double TriangleMargin_mm = 50.0;
// Longest cable (mm). An assumption, not a measurement of any drum: the
// home length (619 mm) plus 381 mm, which lets the effector down to 515 mm
// below the origin under the centre. Set it to what your winch drums hold.
constexpr double CableLengthMax_mm = 1000.0;

// ---- Statics: cable tensions and stretch (docs/calibration.md) ----------------------
// The effector as a point mass hung from the three cables, at rest: each
// cable's tension follows from the balance of forces at the target.

// Standard gravity (m/s^2): the weight of the effector and its payload.
constexpr double StandardGravity_m_per_s2 = 9.80665;
// The effector's mass and its payload's (kg). 0: not stated, and with no
// weight at all there is no tension to judge: the workspace is the three
// geometric limits alone, as on a rig whose builder never weighed it.
constexpr double EffectorMass_kg = 0.0;
constexpr double Payload_kg = 0.0;
// Least tension a cable may carry (N): below it a metre of light line no
// longer runs straight, and the jerk of a move's start slackens it (a cable
// that would have to push, outside the triangle, is below it too).
constexpr double TensionMin_N = 1.0;
// Most tension a cable may carry (N). An assumption, not a measurement of any
// winch: about what a NEMA 17 stepper of 0.4 N m holds on a 30 mm drum
// (27 N), less a margin. Set it to what your winches and cables hold.
constexpr double TensionMax_N = 25.0;
// A path is checked at points this far apart at most (mm), closer where a
// tension nears a limit (the step is bounded by how fast tension can change),
// never closer than the least step (mm): a limit crossed and left again
// within it can be missed, by at most that much travel.
constexpr double TensionPathStepMax_mm = 10.0;
constexpr double TensionPathStepMin_mm = 0.01;
// The cables' stiffness EA (N per unit of strain). 0: taken as stiff, no
// stretch; measure it to have the stretch shown (docs/calibration.md).
constexpr double CableStiffness_N = 0.0;
// Cable between each winch's drum and its anchor's pulley (mm): it
// stretches under the same tension. 0 until measured.
constexpr double DrumToAnchor_mm = 0.0;
// Shorten each commanded cable length by how much more it stretches at the
// target than at home (motion/stretch.h). Off by default: it needs a weight
// and a measured stiffness, which the default rig has not.
constexpr bool StretchCompensation = false;

// ---- Anchor calibration (docs/calibration.md) ---------------------------------------

// How far (mm, standard deviation along each axis) the effector stands from a
// marked point when the user says it is there: a pointer set on a printed
// mark by eye.
constexpr double CalibrationPointNoise_mm = 0.5;
// The fit needs this many points beyond the unknowns of one cable (3 for its
// anchor, 1 more each for its home length and its steps per mm): a point
// measured wrong then shows in the residuals, apart from the others. And never
// fewer than CalibrationMinPoints.
constexpr int CalibrationSparePoints = 3;
constexpr int CalibrationMinPoints = 6;
// The fit is refused when the residuals' standard deviation exceeds the
// stated noise by this factor (the points disagree with each other), or one
// point lies more than CalibrationOutlierFactor stated standard deviations
// from where its cable lengths put it (a chance of about 1 in 1000 for a
// point measured as well as stated).
constexpr double CalibrationResidualFactor = 2.0;
constexpr double CalibrationOutlierFactor = 4.0;
// Largest uncertainty (mm, one standard deviation in the worst direction)
// the fit may leave in where a target among the points lands: no worse than
// one mark set by eye.
constexpr double CalibrationTargetSigmaMax_mm = 0.5;
// The same (mm) for any target of the workspace between the lowest and the
// highest point, beyond the points too: the rig file's anchors serve the
// whole workspace. Marks spread to its edges reach about 1 mm.
constexpr double CalibrationWorkspaceSigmaMax_mm = 2.0;
// The marks file (docs/calibration.md, "The marks file"): each mark's point,
// its coordinates on the mat and the controller's cable counts there, written
// whole under the temporary name and renamed into place. The marks of an
// earlier homing go to the old name when the first mark of a new homing comes.
constexpr const char* MarksFileName = "CablerigMarks.txt";
constexpr const char* MarksTempFileName = ".CablerigMarks.txt.tmp";
constexpr const char* MarksOldFileName = "CablerigMarks.old.txt";
// Point numbers run from 1 to this: far more marks than any fit needs.
constexpr int MarkPointMax = 999;
// A mark's coordinate (mm) lies within this of the mat's origin: the rig
// file's bound on an anchor, far beyond any rig a Pi drives.
constexpr double MarkCoordinateMax_mm = 100000.0;
// The largest marks file read (bytes): MarkPointMax lines of some 120 bytes
// fit many times over.
constexpr std::size_t MarksFileMax_bytes = 1048576;
// Fitted steps per mm of the three winches agree when each lies within this
// many of its standard deviations of their weighted mean; then the rig
// file's one steps_per_mm takes that mean.
constexpr double CalibrationStepsAgreeSigmas = 2.0;

// ---- Pins (docs/wiring.md) ---------------------------------------------------------
// Stepper, coil and run-state pins in wiringPi numbering; servo lines in BCM
// GPIO numbering. Each backend maps them to its own numbering.

constexpr int Winch1DirPin = 24;  // HIGH: cable 1 shortens
constexpr int Winch1StepPin = 25;
constexpr int Winch2DirPin = 30;
constexpr int Winch2StepPin = 21;
constexpr int Winch3DirPin = 22;
constexpr int Winch3StepPin = 23;
// HIGH from start-up until shutdown: enables the stepper drivers.
constexpr int RunStatePin = 26;
// Tilt coils in write order; wave drive, one coil HIGH at a time.
constexpr int P1CoilPins[4] = {15, 16, 1, 4};
constexpr int P2CoilPins[4] = {13, 14, 12, 3};
// Coil (index into the pins above) energised at phase index 0..3: the
// stepping order 15, 1, 16, 4 for P1 and 13, 12, 14, 3 for P2.
constexpr int CoilOfPhase[4] = {0, 2, 1, 3};
// No motor inverted: every winch and tilt motor wired as above. An inverted
// winch shortens its cable on LOW; an inverted tilt motor energises the
// phases in reverse (phase p drives the coil of phase -p mod 4: phase 0, the
// start-up and shutdown coil, is the same either way).
constexpr bool WinchInvert = false;
constexpr bool TiltInvert = false;
constexpr int Servo3Gpio = 16;
constexpr int Servo4Gpio = 17;
constexpr int Servo5Gpio = 27;

// ---- Servos -------------------------------------------------------------------------

// Mounting offset of each servo horn, added to the angle before the
// pulse-width rule (degrees).
constexpr int Servo3Offset_deg = -30;
constexpr int Servo4Offset_deg = 30;
constexpr int Servo5Offset_deg = 0;
// Pulse-width rule: width = ((angle + offset) * (At180 - At0)) / 180 + At0 us,
// in integer arithmetic, multiplication first, division truncating; with
// these widths ((angle + offset) * 1000) / 90 + 500, the hobby standard of
// 0.5 to 2.5 ms over 180 degrees.
constexpr std::int32_t ServoPulseAt0_us = 500;
constexpr std::int32_t ServoPulseAt180_us = 2500;
constexpr std::int64_t ServoPulseSpan_deg = 180;
// Travel of a hobby servo (degrees).
constexpr int ServoMin_deg = 0;
constexpr int ServoMax_deg = 180;
// Angle of every servo at start-up and after INIT (degrees).
constexpr std::int32_t StartAngle_deg = 90;
// Repetition period of the servo pulse train (us): 50 Hz, the hobby standard.
constexpr std::uint32_t ServoPeriod_us = 20000;
// Pulse widths the servo pulse generators take (us), pigpio's range: a width
// outside it is refused and the previous pulse stays; a width of 0 stops the
// pulses. The angle variable moves all the same.
constexpr std::int32_t ServoWidthMin_us = 500;
constexpr std::int32_t ServoWidthMax_us = 2500;
// Kernel backend: a freshly exported PWM channel gets its attributes handed to
// group gpio by udev a moment later; until then they are polled this often,
// for at most this long, before start-up gives up (us).
constexpr std::uint64_t PwmAttributePoll_us = 10000;
constexpr std::uint64_t PwmAttributeWait_us = 2000000;

// ---- Pace of the axes (docs/step-timing.md) ----------------------------------

// Winch step pulse HIGH time (us): step/direction driver boards need at
// least a few microseconds.
constexpr std::uint32_t WinchStepPulse_us = 5;
// Pause between a winch's direction write and its first step pulse (us): 0,
// the default rig's drivers take the direction with the step. Drivers of the
// TB6600/DM542 class need at least 5 us, or the first step after a reversal
// goes the old way.
constexpr std::uint32_t WinchDirectionSetup_us = 0;
// Time per step of the longest axis in a coordinated move (us): 2000 steps/s,
// what the winches follow without losing steps.
constexpr std::uint64_t MoveStepPeriod_us = 500;
// A timed-phase pass that comes later than this share (1 / divisor) of the
// longest axis's slot interval (125 us of a 500 us slot) moves the move's
// clock on by its delay, for every axis together, instead of catching up:
// two steps of one axis then never come closer than three quarters of its
// interval, which a stepper at speed follows (a catch-up would pack the
// missed steps one pass apart, a burst no motor follows). A smaller share
// would count the ordinary wake-up jitter of a sleeping thread (tens of us,
// at worst about 100 here) as late passes; a larger one would let a single
// step come at twice the rate.
constexpr std::uint64_t LatePassDivisor = 4;
// ...but never less than this (us): a quarter of a fast pace's interval (12
// us at 20 kHz) lies below the ordinary wake-up of a real-time thread (tens
// of us, p99 about 100 us on a busy VM), and every wake-up would shift the
// clock and slow the move (to 13 kHz at a commanded 20). A lateness up to the
// larger of the two is absorbed instead: each lane's next step comes at its
// time or 3/4 of its interval after its late step, whichever is later, so it
// is back on its times within a few steps and never closer than 3/4 of its
// interval (hw::playWindow). At the default pace the quarter (125 us) rules.
constexpr std::uint64_t LateFloor_us = 100;
// A move whose step period is shorter than this (us: faster than the
// default pace's 2000 steps/s) is scheduled for speed. Its axes' intervals
// keep fractions of a nanosecond, where at the default pace and slower they
// are truncated to whole microseconds, the form the trace has always had (at
// most 1 us per step, 0.2 % of a 500 us period, but 2 % at 50 us, and the
// axes would no longer arrive together). And the winches that step together
// share one pulse, where at the default pace each has its own, one after the
// other (the third winch's step 10 us after the first's: 2 % of a 500 us
// slot, a fifth of a 50 us one).
constexpr std::uint64_t FastPaceBelow_us = 500;
// The largest error (ns) of a step time fitted to a ramp in a schedule's
// segments (actuators/schedule.h): well under the move clock's microsecond,
// so a played step lies where its ramp puts it, to the microsecond.
constexpr double ScheduleError_ns = 100.0;
// Acceleration ramp (docs/step-timing.md, "Ramps"): a trapezoid of speed on
// the longest axis of a move (every other axis scaled in time with it) and on
// the steps of a jog and of the self-test. Off: every run starts at its full
// rate, the pace and the trace are the plain ones.
constexpr bool RampOn = false;
// Rate of the first and the last step (steps/s): below the pull-in rate of
// the small four-phase tilt steppers (28BYJ-48 class: about 600 steps/s
// without load) and well below what a loaded step/direction winch starts at.
constexpr double RampStartRate_steps_per_s = 400.0;
// Acceleration (steps/s^2): from 400 to the 2000 steps/s of a move's longest
// axis in 0.4 s and 480 steps (5.8 mm of cable), gentle enough for a loaded
// winch and short against a move across the workspace; moves shorter than
// 960 steps ramp up and straight down.
constexpr double RampAcceleration_steps_per_s2 = 4000.0;
// Straight-line moves (docs/step-timing.md, "Straight lines"): a move split
// into segments short enough that the effector, whose path between two
// points bends when the cables are stepped in proportion, stays within the
// tolerance of the straight line. Off: one segment, the plain move.
constexpr bool StraightLines = false;
// How far (mm) the effector may stray from the straight line: a tenth of a
// millimetre, about 8 winch steps, the cable's own stretch under load.
constexpr double StraightLineTolerance_mm = 0.1;
// Most segments of one move: the 15 mm dip between two stored points of
// docs/example.rig takes 13 at 0.1 mm; a tolerance tighter than the rig can
// keep is held to this many (the planning before the clock stays a few ms).
constexpr int StraightSegmentsMax = 256;
// Points of a segment's path checked against the line.
constexpr int StraightLineSamples = 16;
// Steps of different cables closer than this (in steps of the segment's
// longest axis, of its nominal time) may come in either order: the
// straight line's check takes every order of them (motion/kinematics.h,
// wholeStepDeviation). A sixteenth: 31 us at the default pace, 3 us at 50
// us, above what one timed event of the move's microsecond clock holds
// together, and below the spacing of one cable's own steps (at least a step).
constexpr double StraightLineTie_steps = 1.0 / 16;
// Driver pauses after each settle step (us): slow enough to need no ramp.
constexpr std::int32_t WinchSettlePause_us = 500;
constexpr std::int32_t TiltSettlePause_us = 20000;
// Jogs: a winch step's driver pause, a tilt step's driver pause (us). P2
// waits the tilt pause once more after each step (its motor is weaker).
constexpr std::int32_t WinchJogPause_us = 500;
constexpr std::int32_t TiltJogPause_us = 20000;
constexpr std::int32_t TiltP2JogExtraPause_us = 20000;
// Start-up self-test of the tilt motors: 20 steps each way (whole four-phase
// cycles, so each motor ends on phase 0), 20000 us after each step on top of
// the driver's own 20000 us, and a 2 s rest after each forward phase.
constexpr std::int32_t SelfTestSteps = 20;
constexpr std::int32_t SelfTestStepPause_us = 20000;
constexpr std::uint32_t SelfTestRest_s = 2;
// The replay walks servo 5 to a new angle one degree per this pause (us).
constexpr std::uint32_t PreMoveDegreePause_us = 200000;

// ---- The motion queue (docs/protocol.md, "The motion queue's channel") -------------
// Straight segments in millimetres, planned ahead with junction speeds
// (motion/planner.h). The limits below bound every block of the plan; a
// segment's speed is the least of its feed, the effector's top speed and what
// each winch allows along it.

// Top speed of the effector (mm/s). Above the fastest that today's moves go
// anywhere in the workspace (235 mm/s: a vertical move just under the
// anchor-plane margin, where the cables run nearly flat and 2000 steps/s of
// cable lifts the effector that fast), so the winches' rate alone sets the
// pace, as it does for a move. Lower it to cap the effector itself.
constexpr double QueueMaxSpeed_mm_s = 250.0;
// Top acceleration of the effector (mm/s^2). Above what the ramp's 4000
// steps/s^2 of cable gives anywhere in the workspace (470 mm/s^2, the same
// place), so the winches' acceleration alone sets it.
constexpr double QueueMaxAccel_mm_s2 = 500.0;
// Top step rate of each winch (steps/s). 0: the pace of a move's longest
// axis, 1e6 / MoveStepPeriod_us (2000 steps/s), what the winches follow
// without losing steps; a rig file's move_step_period_us then holds for the
// queue too.
constexpr double WinchMaxRate_steps_per_s = 0.0;
// Top acceleration of each winch (steps/s^2). 0: the ramp's,
// RampAcceleration_steps_per_s2 (4000 steps/s^2).
constexpr double WinchMaxAccel_steps_per_s2 = 0.0;
// Junction deviation (mm), grbl's $11 and its default: how far from the
// corner the circle lies whose centripetal acceleration gives a corner's
// speed. A hundredth of a millimetre turns a square corner at about 1 mm/s,
// as sharp as a grbl machine's; larger values round corners faster.
constexpr double JunctionDeviation_mm = 0.01;
// Segments the queue plans ahead (blocks): 128 of 0.16 mm (a 2000-segment
// circle of 100 mm diameter) are 20 mm of path, more than the 6 mm a cable
// moving at 2000 steps/s needs to stop at the ramp's acceleration, so short
// segments still reach full speed.
constexpr std::size_t QueueSlots = 128;
// The queue's channel (docs/protocol.md, "The motion queue's channel"): a
// Unix domain socket in the working directory, beside the command file.
constexpr const char* QueueSocketName = "CablerigQueue.sock";
// Longest line on the channel, its line feed included (bytes): a segment
// with every option and numbers of full precision takes about 150.
constexpr std::size_t QueueLineMax_bytes = 200;
// The queue plays its blocks in slices of at most this much motion (us) and
// reads its channel between two: a status, hold or abort waits at most that
// long, and a hold starts its planned deceleration within it. Each slice's
// steps are planned just before it plays (tens of us of work).
constexpr std::uint64_t QueueSlice_us = 20000;
// A queue at rest starts its next run once its slots are full or its
// client has queued nothing for this long (us, real time): a sender that
// streams a path fills the plan before the first block is frozen, so the
// path does not stop after its first segment (grbl starts at once and
// does; Klipper waits likewise). A dwell, a servo move or a hold's resume
// starts at once.
constexpr std::uint64_t QueueStartWait_us = 50000;
// Queued segments' ends the status shows ahead of the one under way (the
// pendant draws them): enough for the path's next few centimetres, a few
// kB of status at most.
constexpr std::size_t QueueAheadShown = 32;

// ---- Host timing --------------------------------------------------------------------

// Pauses shorter than this are busy-waited on the monotonic clock instead of
// slept (ns): a sleep wakes tens of microseconds late even at minimum timer
// slack, so a 5 us step pulse would stay HIGH for 20-40 us. The same bound as
// wiringPi's delayMicroseconds. Only the winch step pulse is this short.
constexpr std::uint64_t SpinBelow_ns = 100000;
// Timer slack of the controller's thread (ns): the kernel's default of
// 50 us would make every sleep overshoot by about that much.
constexpr unsigned long TimerSlack_ns = 1;
// SCHED_FIFO priority of the stepping loops (1..99): above every normal task,
// below the threaded interrupt handlers of a PREEMPT_RT kernel (50), so the
// Pi's USB, network and SD card interrupts still run. A service that is not
// root needs LimitRTPRIO of at least this (packaging/systemd/cablerig.service).
constexpr int RealTimePriority = 40;
// The timed phase sleeps to a wake-ahead before each step slot and spins the
// rest (us; docs/step-timing.md, "The wake-ahead"). It starts at
// SlotWakeAhead_us and then follows the wake-up lateness the thread itself
// meets: the largest of the recent wake-ups, forgotten by a factor of
// (1 - 1/WakeLatenessForget_wakeups) per wake-up, plus WakeAheadMargin_us.
// A SCHED_FIFO thread wakes 20 to 40 us late as a rule on a busy VM, a few
// us on a Pi, so where wake-ups are fast it sleeps most of the slot and
// where they are slow it spins more. Never below SlotWakeAheadMin_us (the
// clock reading and the pass itself), never above SlotWakeAheadMax_us (half
// the default pace's 500 us slot).
//
// At a fast pace a wait is shorter than the wake-ahead (45 us at 20 kHz), and
// the phase would spin through: the kernel then takes 50 ms of a second from
// it, for its real-time throttling (95 % of a second) or, since Linux 6.12,
// for the normal tasks that wait on its CPU (measured: every move of 5 to 20
// kHz 5 % slow on a busy machine). So while the recent waits (the last
// SpinShareForget_waits or so) spun more than SpinShareMax of their time, a
// wait sleeps at least half of itself: a fifth of the CPU is left to others,
// more than they need for their 5 %, and the waits that spin through keep
// the steps on time the rest of the time.
constexpr double SpinShareMax = 0.8;
constexpr double SpinShareForget_waits = 1000.0;
constexpr std::uint64_t SlotWakeAhead_us = 100;
constexpr std::uint64_t SlotWakeAheadMin_us = 30;
constexpr std::uint64_t SlotWakeAheadMax_us = 250;
constexpr std::uint64_t WakeAheadMargin_us = 20;
// About 700 wake-ups (a third of a second in the densest move) halve a
// remembered lateness: one stall raises the wake-ahead at once and for a
// while, a quiet machine lowers it within a second or two.
constexpr double WakeLatenessForget_wakeups = 1000.0;

// ---- The idle wait (docs/operation.md, "The main loop") -----------------------------

// How the main loop waits while no command is there. Watch: asleep on an
// inotify watch of the working directory, woken by a change of the command
// file, by SIGINT or the immediate stop, and at least every IdleRescan_us
// (about 0.01 % of a core, a command taken well within a millisecond).
// BusyPoll: no pause between passes, one core fully busy for as long as the
// controller waits (heat and power on a Pi that waits for days), a command
// taken within microseconds; kept for a directory whose changes inotify
// cannot see at all.
enum class IdleWait : std::uint8_t { Watch, BusyPoll };
constexpr IdleWait IdleWaitSetting = IdleWait::Watch;
// The watch looks at the command file at least this often (us) with no
// event: what inotify cannot see (a file written on another machine of a
// network file system, a file system mounted over the directory) is then
// taken within this time. 10 wake-ups a second cost a few microseconds of
// CPU each; a sender's wait for its file to be taken is seconds long.
constexpr std::uint64_t IdleRescan_us = 100000;
// With a command file present but not yet taken (a line without its carriage
// return not yet settled, a read that a write overtook, a sender's lock on
// it), the watch looks again after at most this long (us): the end of a
// writer's lock makes no event.
constexpr std::uint64_t IdleRetry_us = 1000;

// ---- Files and limits (docs/protocol.md) --------------------------------------------

constexpr const char* CommandFileName = "CablerigCommands.txt";
constexpr const char* PositionsFileName = "coordinates.rig";
// Longest command line taken, in bytes, its carriage return included.
constexpr std::size_t CommandLineMax = 1000;
// A command file without a carriage return is taken once its size and
// modification time have stood still this long (us): the writer is done.
constexpr std::uint64_t WriterSettle_us = 50000;
// Reads of the command file before its deletion that may find a write under
// way before the file is left for the next pass. A write of a command line
// takes microseconds; only a writer that never stops exhausts this.
constexpr int UnsteadyReadRetries = 1000;
// The senders' lock (docs/protocol.md, "Writers"): a file that a sender
// (cablerig-send, the pendant) holds an flock on from the checks of its
// commands to the end of its last one, created when it is taken and removed
// when it is let go. The controller never opens it.
constexpr const char* SenderLockFileName = ".CablerigSend.lock";
// The controller's status (docs/protocol.md, "The status file"): written to
// the temporary name in the same directory, then renamed over the status,
// so a reader sees one whole version or the one before.
constexpr const char* StatusFileName = "CablerigStatus.json";
constexpr const char* StatusTempFileName = ".CablerigStatus.json.tmp";
// Bytes of each history entry's line kept in the status file: whole for
// every command a person or the sender writes, and a bounded file however
// long a raw writer's line is (line_bytes says how long it was).
constexpr std::size_t StatusLineBytes = 128;
// The largest status file the controller writes (bytes): it builds the whole
// text in a buffer of this size. A reader takes a larger file for none of
// the controller's and refuses it unread.
constexpr std::size_t StatusFileMax_bytes = 32768;
// Command files the status remembers (newest first): a writer that looks
// every 10 ms finds its own among them unless this many came and went
// in between.
constexpr int StatusHistory = 16;
// The controller's memory across runs (docs/protocol.md, "The state file"):
// the last exact position and the command under way, rewritten whole under
// the temporary name and renamed into place.
constexpr const char* StateFileName = "CablerigState.txt";
constexpr const char* StateTempFileName = ".CablerigState.txt.tmp";
// What the controller drives (docs/protocol.md, "The outputs record"):
// every output pin with its off level, the run-state pin's active level,
// the servo lines, the backend; written durably before the first pin is
// touched, for cablerig-safe-outputs after a crash. Written whole under the
// temporary name and renamed into place.
constexpr const char* OutputsRecordFileName = "CablerigOutputs.txt";
constexpr const char* OutputsRecordTempFileName = ".CablerigOutputs.txt.tmp";
// Where a command file goes that a controller took and did not finish (it
// was killed, crashed or lost power): it is never run again, and kept under
// this name for a person to look at.
constexpr const char* InterruptedCommandFileName = "CablerigCommands.interrupted.txt";
// At start-up, take the position the last run saved instead of assuming the
// effector at home. Only for a rig whose winches hold their load with the
// power off (a worm gear, a brake) and whose tilt motors cannot be turned by
// hand: otherwise the effector may have moved since. Off: every run starts
// at home, as the homing procedure assumes, and warns when the last one
// ended elsewhere.
constexpr bool ResumeAtSavedPosition = false;
// Hold, resume and abort of the command under way (docs/protocol.md, "Hold,
// resume, abort"), by signal, as the stops are: SIGTSTP is what Ctrl-Z at
// the controller's terminal sends, so the key holds; SIGCONT, which a shell's
// fg sends too, resumes; SIGUSR1 aborts. cablerig-send and the pendant send
// the same.
constexpr int HoldSignal = SIGTSTP;
constexpr int ResumeSignal = SIGCONT;
constexpr int AbortSignal = SIGUSR1;
// After a resume, a held stepping loop waits this long (ms) before it steps
// again, for a SIGINT sent with the resume: systemd's stop sends SIGINT and
// then SIGCONT at once, and with both pending the kernel sets up both
// handlers' frames before either runs, so SIGCONT's (18) runs before
// SIGINT's (2); or it delivers the two to different threads. A SIGINT
// within it still ends the held command where it stands. 20 ms: thousands
// of times what two signals from one sender take to arrive, and no pause a
// person notices in a resume.
constexpr std::uint32_t ResumeSettle_ms = 20;
// While a move or a jog runs, the status is rewritten this often with the
// axis positions the steps have made (ms): 10 times a second, enough for a
// person or a page to see it move, and a few small file writes a second on a
// thread apart from the stepping.
constexpr int LiveStatusPeriod_ms = 100;
// Within a command, the state file is saved by the status writer's thread,
// not before the next step, once the machine has stood still this long (us,
// real time): a replay's records that follow each other at once (no dwell)
// cost the motion no write, and a kill during a dwell (a second or more)
// still leaves the exact position. Before the first step of a move or jog
// the file must say that the machine steps; it still does unless a save of
// this kind came in between, and then the main thread writes it (a plain
// rename, about 0.1 ms on ext4).
constexpr std::uint64_t StandStillSave_us = 50000;
// A command file whose taking cannot be recorded (the state file or the
// status cannot be written: a full disk) stays in place and is tried again
// this often (us), as a move that cannot record that it steps waits and
// looks again (ms): a few failed writes a second, no CPU spent between.
constexpr std::uint64_t TakeRetry_us = 100000;
constexpr int RecordRetry_ms = 100;
// The positions file's writers take turns under an flock on it (STORE, the
// pendant's dwell edit, which exchanges the file for a new version): STORE
// waits this long for the lock (us, real time, also under the simulator's
// virtual clock), looking every PositionsLockPoll_us, then gives up its
// record. An edit holds the lock for the moments its write takes.
constexpr std::uint64_t PositionsLockWait_us = 5000000;
constexpr std::uint64_t PositionsLockPoll_us = 1000;
// Longest token of the positions file kept (bytes); longer ones keep their
// first this many bytes.
constexpr std::size_t ReplayTokenMax = 999;
// Fields of a position record: X, Y, Z, S3, S4, S5, dwell.
constexpr int RecordFields = 7;
// A replay reads the positions file this many bytes at a time (bytes); the
// file's state is checked after each read and before each record.
constexpr std::size_t ReplayReadChunk_bytes = 65536;
