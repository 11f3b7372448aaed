// The hardware layer: every pin, servo, signal, pause and clock reading of the
// controller goes through these functions, and nothing else touches the
// hardware or the time. The build links exactly one backend:
//
//   kernel.cpp  the kernel's GPIO character device for the pins, its PWM
//               class for the servos, sigaction for the stop signal (binary
//               `cablerig-kernel`, every Raspberry Pi model);
//   pi.cpp      wiringPi for the pins, pigpio for the servos and the stop
//               signal (binary `cablerig`, Raspberry Pi 3/4 with both libraries);
//   sim.cpp     the simulator: a trace file and a real or virtual clock instead
//               of GPIO (binary `cablerig-sim`, any machine).
//
// Pins are the pin map's numbers (wiringPi numbering, common/config.h);
// servo lines are BCM GPIO numbers. Each backend translates to its own
// numbering. The simulator's trace names each call after the library call
// it stands for (docs/testing.md has the trace format).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

constexpr int Low = 0;
constexpr int High = 1;

// ---- Set up and release ---------------------------------------------------------

// Brings up pin output. outputs are every pin the controller will drive, in
// the order it makes them outputs. false: pins cannot be driven (the backend
// said why on standard error where it knows more).
bool setUpPins(const int* outputs, std::size_t count);
// Brings up servo pulse generation for these lines. false: it cannot.
bool setUpServos(const int* lines, std::size_t count);
// What start-up says after setUpPins or setUpServos has failed: the line for
// standard output (printed without a line end) and the stop reason for the
// status file. The library backend names the library call that failed (and
// the simulator imitates it); the kernel backend, which calls no library,
// says what it could not set up.
struct SetUpFailure {
    const char* output;
    const char* reason;
};
SetUpFailure pinSetUpFailure();
SetUpFailure servoSetUpFailure();
// onInterrupt runs asynchronously, from a signal handler, when SIGINT
// arrives; it must only set a flag.
void hookStop(void (*onInterrupt)(int signum));
// The immediate stop (docs/operation.md): from this call on, SIGTERM, SIGHUP
// and SIGQUIT no longer end the process. The first of them to arrive is kept
// for immediateStopSignal(), and it ends the pause under way and every later one at
// once (see pause_us). SIGPIPE and SIGXFSZ are ignored from this call on: a
// write to a closed pipe or past the file-size limit fails with EPIPE or EFBIG
// instead of ending the process with its outputs on. Hooks hold, resume
// and abort too (below). Not traced.
void hookImmediateStop();
// Hold, resume and abort (docs/protocol.md, "Hold, resume, abort"),
// hooked with the immediate stop in hookImmediateStop: SIGTSTP holds,
// SIGCONT resumes, SIGUSR1 aborts the command under way. Not traced.
// A hold asked for and not yet resumed. A plain load, for every pass.
bool holdRequested();
// Blocks while held (a sleep, no stepping): returns once resumed, or at
// once for an abort or the immediate stop. The caller then looks at both.
void waitWhileHeld();
// An abort has come for the command under way. A plain load. Every pause
// (sleeping) ends at once after it, as after the immediate stop.
bool abortRequested();
// Hold and abort count only while armed: from a command's start to its end.
// Disarming forgets an abort that came and drops a hold still in place; a
// hold that comes while nothing is armed (idle, start-up) is dropped too.
void armCommand(bool armed);
// Holds dropped since the last call (each had nothing to hold), for the
// controller to say; an idle wait ends when one comes (IdleWake::Signal).
int droppedHolds();
// A SIGINT came while the armed command was held: that command ends where it
// is held (abortRequested is true as well, so every stepping loop and pause
// ends at once, and a resume after it no longer resumes). Cleared when
// disarmed.
bool stopWhileHeld();
// What a stepping loop tests before each step: the immediate stop, or an
// abort of the command.
inline bool commandCutShort();

// 0 until an immediate-stop signal has arrived, then its number. A plain load,
// cheap enough for every pass of the timed phase.
int immediateStopSignal();
inline bool commandCutShort() {
    return immediateStopSignal() != 0 || abortRequested();
}

// Makes one pin of setUpPins' list an output (a backend that made them all
// outputs in setUpPins has nothing left to do here).
void makeOutput(int pin);
// Ends servo pulse generation and hands back what set-up took. Pin levels are
// not changed.
void release();

// The backend linked: "kernel", "pi" or "sim", as the outputs record names
// the controller's (the safe-output program of another backend cannot stop
// its servo pulses).
const char* backendName();

// ---- Making the outputs safe (cablerig-safe-outputs) --------------------------------
// After a controller has ended in any way, kill -9 and a crash included, when
// nothing of it is left to switch off what it drove: the kernel keeps a
// released line at its last level (Raspberry Pi kernels) and an exported PWM
// channel pulsing, and pigpio's DMA keeps sending servo pulses. Not used by
// the controller.

// One pin or servo line as makeOutputsSafe left it.
struct SafeStep {
    bool safe;       // at its off level, or its pulses stopped (or none were running)
    char what[240];  // what was done or found, in words, for the report
};

// Drives every pin of outputs to its off level (levels: Low, or High for a
// pin that is off when HIGH, an active-low run-state pin), one at a time in
// the order given, and stops the pulses of every servo line, whoever set
// them. A pin or line that
// something else holds is left alone and reported, the rest are still made
// safe. Writes one step per pin, then one per servo line, into steps (room
// for count + servoCount); returns how many it wrote. Idempotent.
std::size_t makeOutputsSafe(const int* outputs, const int* levels, std::size_t count,
                            const int* servoLines, std::size_t servoCount, SafeStep* steps);

// ---- Outputs ----------------------------------------------------------------------

void writePin(int pin, int level);  // Low or High

// One pin and the level to write to it.
struct PinLevel {
    int pin;
    int level;  // Low or High
};
// Writes count pins, each at most once, as writePin would one after the
// other in this order, but as one change where the backend can: the kernel
// backend sets every line of the list with one set-values request (one
// system call, one instant), so a tilt step's coils switch together and no
// moment has two coils on or none. The Pi backend writes them one after the
// other (register writes, nanoseconds apart); the simulator traces each as
// the digitalWrite it stands for, in this order, at the same time.
void writePins(const PinLevel* writes, std::size_t count);
// Sets the pulse width of a servo line; the backend keeps the pulse train
// going by itself. Widths outside what the generator accepts are ignored by
// it, and the caller's angle has moved all the same.
void setServoWidth(int line, std::int32_t width_us);

// ---- Time -------------------------------------------------------------------------

// Pauses. No signal but the immediate stop (and an armed abort, which ends
// them the same way) shortens them: an interrupted
// pause resumes for its remaining time, so a burst of Ctrl-C cannot make a
// stepper outrun its pauses. Once the immediate stop has arrived, a sleeping
// pause (the one under way, and every later one) returns at once; the caller
// asks immediateStopSignal() and ends what it was doing. A pause of 0 returns at
// once; a pause under SpinBelow_ns (the 5 us step pulse) is a busy wait on the
// monotonic clock, since a sleep would overshoot it several times over, and
// always runs out, so a step pulse is never cut; longer pauses sleep.
void pause_us(std::uint32_t pause);
void pause_s(std::uint32_t pause);

// The move clock: monotonic microseconds, 64 bits wide, so it neither wraps
// nor jumps when the wall clock is set (a Pi without a real-time clock steps
// its wall clock at boot). Under the simulator's virtual clock every reading
// advances time by 1 us.
std::uint64_t moveClock_us();

// The move clock read again at the end of a pass, to see whether the pass
// itself was held up (the machine took the CPU away between its steps). The
// same clock as moveClock_us; under the simulator's virtual clock a reading
// that costs no virtual time, so the trace stays what it is without it.
std::uint64_t passClock_us();

// Real monotonic time of the host in microseconds, in every backend and under
// the virtual clock too. Used only to time what other programs do in real
// time whatever the simulator's clock does: the writer of the command file
// (its settle time) and a holder of the positions file's lock (STORE's
// bounded wait for it). Never traced.
std::uint64_t hostClock_us();

// Real time of the host, as hostClock_us: waits until fd is readable or
// timeout_ms have passed (-1: no limit). A signal may end it early. For the
// status writer's thread, which shows a move's progress to readers at a pace
// of real time. true: fd is readable. Never traced.
bool waitReadable(int fd, int timeout_ms);

// Whether the controller keeps its state file (docs/protocol.md, "The state
// file"). Every hardware backend: always. The simulator: not under
// CABLERIG_SIM_STATE_FILE=off, for the benchmark that measures what keeping
// it costs the motion (docs/testing.md). Not traced.
bool keepsStateFile();

// The controller has nothing under way and looks for its next command; it
// calls this once when the start-up ends and then before every idle wait (or
// on every pass of the busy poll), so it must be cheap. A backend may write
// out what it holds back (the simulator's buffered trace). Not traced.
void flushOnIdle();

// How an idle wait ended.
enum class IdleWake {
    Changed,        // the name may have changed (or the wait was just set up): look
    TimedOut,       // timeout_us passed with no sign of a change: look all the same
    Signal,         // SIGINT or the immediate stop arrived, or a hold was dropped
    DirectoryGone,  // the directory was removed: no file can appear in it again
    CannotWatch,    // the directory cannot be watched (any more; errno says why): timeouts only
};

// Sleeps while nothing is under way, until the entry `name` of the working
// directory may have changed (created, renamed into place, written and
// closed, its mode or owner changed, removed; the directory itself moved or
// removed; the kernel's event queue overflowed), or timeout_us have passed,
// or SIGINT or the immediate stop arrives, whichever comes first. Events on
// other names do not end it; a hold dropped (droppedHolds) ends it too. The same in every backend,
// on the host's clock and the kernel's inotify, also under the simulator's virtual clock (where it
// takes no virtual time and is not traced, as the busy poll reads no clock). The first call sets up
// the watch and returns Changed at once, so that a look follows the moment from which changes are
// seen; DirectoryGone and CannotWatch are returned once each, later calls wait for the timeout or a
// signal alone.
IdleWake waitIdle(const char* name, std::uint64_t timeout_us);
// Descriptors that end an idle wait too once readable (IdleWake::Changed):
// the motion queue's socket and its client. At most IdleDescriptorsMax;
// count 0 (the start) watches none. Kept until the next call.
constexpr std::size_t IdleDescriptorsMax = 4;
void watchWhileIdle(const int* fds, std::size_t count);

// ---- Real-time scheduling -----------------------------------------------------------
// Every stepping loop (a move, a jog, the self-test, a replay's servo walk)
// runs at real-time priority, SCHED_FIFO at RealTimePriority, so that other
// work on a busy machine cannot take the CPU from it for milliseconds; the
// timed phase then sleeps between its step slots instead of spinning through
// them, so it never holds a core for long and the kernel's real-time
// throttling never acts on it. Between commands the controller runs at normal
// priority, so a busy poll (IdleWait::BusyPoll) cannot starve the system.
// None of this is traced, and under the simulator's virtual clock none of it
// happens.
// docs/step-timing.md has the timing diagram and the measurements.

// Checks once, at start-up, whether the process may run at real-time
// priority. 0: it may (or needs not: the simulator's virtual clock); else the
// errno of the refusal (EPERM: not root, no CAP_SYS_NICE, RLIMIT_RTPRIO below
// RealTimePriority). After a refusal, and before this is called, the three
// calls below change nothing: the controller steps at normal priority, the
// timed phase spinning on the move clock.
int setUpRealTime();

// The calling thread enters or leaves real-time priority. Pairs nest: only
// the outermost pair switches (two system calls), so a stepping loop inside
// another one (a move inside a replay) keeps the priority. Threads the
// process creates meanwhile start at normal priority.
void enterRealTime();
void leaveRealTime();

// Waits for the step slot at deadline_us on the move clock. At real-time
// priority: sleeps on CLOCK_MONOTONIC to the absolute time the wake-ahead
// before the slot (30 to 250 us, learnt from the thread's own wake-up
// lateness, and at most half the wait while the recent waits spun more
// than SpinShareMax of their time: docs/step-timing.md), then spins on
// the clock to it; a deadline already reached returns at once. Only
// playWindow calls it. Another signal does not shorten the wait; the immediate
// stop ends it at once (the caller tests immediateStopSignal after it). At normal
// priority it returns at once: the caller's loop spins on the move clock
// itself. Under the simulator's virtual clock it moves the clock on to where
// that spinning would have read it at the deadline.
void waitForSlot(std::uint64_t deadline_us);

// enterRealTime for the lifetime of a scope, leaveRealTime at its end.
class RealTimeScope {
  public:
    RealTimeScope() { enterRealTime(); }
    ~RealTimeScope() { leaveRealTime(); }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;
};

// ---- Playing a schedule -------------------------------------------------------------
// Every stepping loop hands its steps to the seam as windows of pin-level
// events, and playWindow plays them: it waits for each event's time, writes
// its pins, and applies the late-pass rule, the hold, the abort and the
// immediate stop, the same for every kind of motion (docs/step-timing.md,
// "How a move is timed"). The three backends play a window through one shared
// loop on the host's CPU (hardware/play.cpp), made of the calls above; a
// backend with its own timer can take the window whole instead. The
// simulator's trace of a played window is the trace of those calls.

// Independent step channels of an event (the actuators' axes), at most this
// many: lane i is bit i of Event::lanes.
constexpr int PlayLanes = 8;

// One action of an event, in order.
enum class OpKind : std::uint8_t {
    Pins,   // writePins(window.pins + a, b): the writes between two pauses
    Pause,  // pause_us(a)
    Servo,  // setServoWidth(a, b)
};
struct Op {
    OpKind kind;
    std::uint32_t a;
    std::int32_t b;
};

// How an event's time is reached.
enum class EventTime : std::uint8_t {
    // At its time on the phase clock: waitForSlot to it, then one move-clock
    // reading; a late event moves the phase clock on (below).
    Slot,
    // At once: the pauses of the events before it (its own pauses follow its
    // writes) make its time, as a jog's are made.
    Paced,
};

struct Event {
    std::uint64_t at_ns;    // Slot: phase time, ns since the phase began (before shifts)
    std::uint32_t firstOp;  // its ops are window.ops[firstOp, firstOp + opCount)
    std::uint16_t opCount;
    std::uint8_t lanes;  // Slot: the lanes that step in it
    EventTime time;
    std::uint32_t lateBound_us;  // Slot: later than this past its time, the phase clock shifts
};

struct Window {
    const Event* events;
    std::size_t count;
    const Op* ops;
    const PinLevel* pins;
};

// The phase clock of a schedule: move-clock microseconds since its first
// window began, less every shift. A shift moves the clock on for all lanes
// together: each event still to come lies that much later in real time, the
// lanes keep their proportions and still arrive together, and the phase ends
// later by the sum of the shifts. A late event shifts it, and so does a hold
// that is not re-planned (by the time held).
struct PhaseClock {
    std::uint64_t start_us = 0;    // move-clock reading when the phase began
    std::uint64_t shifted_us = 0;  // sum of every shift so far

    // Phase time of a move-clock reading taken at or after the last shift.
    std::uint64_t elapsed(std::uint64_t now_us) const { return now_us - start_us - shifted_us; }
    // Move-clock time of the phase time slot_us.
    std::uint64_t at(std::uint64_t slot_us) const { return start_us + shifted_us + slot_us; }
    void shift(std::uint64_t by_us) { shifted_us += by_us; }
};

// Events of a phase that came later than their late bound and shifted its
// clock.
struct LatePasses {
    std::uint64_t count = 0;       // late events
    std::uint64_t total_us = 0;    // sum of their delays: how much later the phase ended
    std::uint64_t longest_us = 0;  // the longest of them

    void note(std::uint64_t late_us) {
        ++count;
        total_us += late_us;
        if (late_us > longest_us) longest_us = late_us;
    }
};

// The first LateShiftsKept shifts of a phase, where and by how much, so a
// measurement can rebuild the shifted schedule of every step.
constexpr int LateShiftsKept = 1024;
struct LateShift {
    std::uint64_t slot_us;  // phase time the late event was due at (after earlier shifts)
    std::uint64_t by_us;    // how late it came: the shift
};

struct PlayTiming {
    LatePasses late;
    LateShift shifts[LateShiftsKept];  // the first min(late.count, LateShiftsKept) are valid
};

// What a schedule's play keeps from one window to the next. The caller sets
// the first five fields before its first window and leaves the rest to the
// loop.
struct PlayControl {
    // Called for each event after its wait and before its first write, with
    // its index in the window: the caller's positions change here, so each
    // changes before its pins are written and a play cut short leaves them
    // exactly as the events made left them. Cheap work only.
    void (*beforeEvent)(std::size_t index, void* context) = nullptr;
    void* context = nullptr;
    // true: a hold that is resumed ends the play (PlayEnd::Resumed), and the
    // caller plans what is left afresh (a ramp restarted from its start
    // rate). false: the loop goes on after the resume, its phase clock
    // shifted by the time held, as if the hold had not been.
    bool endAtResume = false;
    // true: a hold is the caller's to act on between windows (the motion
    // queue slows down on its planned ramp, which a stop at one event would
    // not): the loop plays on through it. The abort and the immediate stop
    // still end the play before the next event.
    bool holdsBetweenWindows = false;
    // Where late Slot events are noted; nullptr: nowhere (they still shift).
    PlayTiming* timing = nullptr;
    // true: a schedule of Slot events, whose first window reads the move
    // clock to start the phase, even when it is empty; false: Paced events,
    // which read no clock at all.
    bool timed = false;

    bool started = false;  // the phase clock has been read
    PhaseClock clock;
    // Per lane: whether it has stepped yet, the move-clock time of its last
    // step and that step's phase time in the schedule, for the spacing of
    // its next.
    std::uint8_t lanesStepped = 0;
    std::uint64_t laneReal_us[PlayLanes] = {};
    std::uint64_t laneAt_ns[PlayLanes] = {};
    // After PlayEnd::Resumed from a Slot event: the phase time it was held
    // at, where the phase goes on from.
    std::uint64_t heldPhase_us = 0;
};

enum class PlayEnd : std::uint8_t {
    Done,     // every event of the window was made
    Resumed,  // held before event `made` and resumed (endAtResume)
    Stopped,  // the immediate stop or an abort came before event `made`
};

struct PlayResult {
    std::size_t made;  // events made, from the first of the window
    PlayEnd end;
};

// Plays the window's events in order. Before each: a hold waits here (the
// immediate stop and an abort end the wait); the immediate stop or an abort
// ends the play before it. A Slot event waits for its time: its phase time
// rounded to the microsecond, and for each of its lanes at least 3/4 of the
// lane's interval after that lane's previous step, so no two steps of a lane
// ever come closer than that. An event later than its late bound past its
// own time moves the phase clock on by its whole delay, for every lane
// together, and is noted in timing: it makes its own steps and catches
// nothing up. So
// does an event whose own writes took longer than the bound (the machine
// took the CPU in the middle of it). A lateness within the bound is absorbed
// by the spacing above within a few steps. A Paced event reads no clock and
// waits for nothing: its writes and pauses go out at once.
PlayResult playWindow(const Window& window, PlayControl& control);

}  // namespace hw
