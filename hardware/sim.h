// Simulator-only controls, for in-process tests and benchmarks. The
// controller itself never includes this; the simulator binary is configured
// through its environment instead: CABLERIG_SIM_TRACE, CABLERIG_SIM_CLOCK,
// CABLERIG_SIM_FAIL, CABLERIG_SIM_LATE_PASS and CABLERIG_SIM_HOLD, a public contract together with
// the trace format (docs/testing.md, "The simulator as a test tool").
#pragma once

#include <cstdint>

namespace sim {

enum class Call : std::uint8_t {
    wiringPiSetup,
    gpioInitialise,
    gpioSetSignalFunc,
    pinMode,
    digitalWrite,
    gpioServo,
    gpioTerminate,
    usleep,
    sleep,
};

// The hardware calls, named in the trace after the library calls of the Pi
// backend they stand for: wiringPiSetup (setUpPins), gpioInitialise
// (setUpServos), gpioSetSignalFunc (hookStop), pinMode (makeOutput),
// digitalWrite (writePin), gpioServo (setServoWidth), gpioTerminate
// (release), usleep (pause_us), sleep (pause_s).

// One hardware call as the simulator saw it. a and b are its integer
// arguments in trace order (unused ones 0).
struct Event {
    std::uint64_t t_us;
    Call call;
    std::int64_t a;
    std::int64_t b;
};

// Called synchronously for every hardware call, after it is traced. Must not
// allocate if it is used to measure the timed loop.
using Observer = void (*)(const Event& event, void* context);
void setObserver(Observer observer, void* context);

// Switches between the virtual and the real clock at run time (in-process
// tests use the virtual one; the step-timing benchmark the real one).
void useVirtualClock(bool on);

// The simulator clock in microseconds since start, without advancing it.
std::uint64_t now_us();

// Virtual microseconds that each move-clock reading advances the virtual
// clock by: 1 unless set (what the environment contract promises). Raising it
// stands in for a slow machine, whose timed-loop passes take longer than a
// step slot, so tests can make the timed phase fall behind. No effect on the
// real clock.
void setClockReadCost_us(std::uint64_t cost_us);

// The writePin and writePins calls so far: what the kernel backend makes one
// set-values system call each of.
std::uint64_t pinWriteCalls();

// Moves the virtual clock on by delay_us, as when the machine takes the CPU
// away between two hardware calls (an observer may call it). No effect on
// the real clock.
void advanceVirtualClock_us(std::uint64_t delay_us);

// Holds up the pass-th wait for a step slot from now (1: the next) by
// delay_us, as CABLERIG_SIM_LATE_PASS does from the start of the run; a pass
// of 0 forgets every hold-up and restarts the count.
void holdUpPass(std::uint64_t pass, std::uint64_t delay_us);

// A hold as if SIGTSTP had arrived now (an observer may call it), and the
// resume as if SIGCONT came once the held loop has waited held_us: on the
// virtual clock it moves on by held_us, untraced, as CABLERIG_SIM_HOLD does.
void requestHold(std::uint64_t held_us);

// The immediate stop as if signal signum had arrived, and its reset, for
// in-process tests (a controller never resumes after a stop).
void requestImmediateStop(int signum);
void clearImmediateStop();

const char* callName(Call call);

}  // namespace sim
