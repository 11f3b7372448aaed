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
// onInterrupt runs asynchronously, from a signal handler, when SIGINT
// arrives; it must only set a flag.
void hookStop(void (*onInterrupt)(int signum));
// The immediate stop (docs/operation.md): from this call on, SIGTERM, SIGHUP
// and SIGQUIT no longer end the process. The first of them to arrive is kept
// for immediateStop(), and it ends the pause under way and every later one at
// once (see pause_us). SIGPIPE and SIGXFSZ are ignored from this call on: a
// write to a closed pipe or past the file-size limit fails with EPIPE or EFBIG
// instead of ending the process with its outputs on. Not traced.
void hookImmediateStop();
// 0 until an immediate-stop signal has arrived, then its number. A plain load,
// cheap enough for every pass of the timed phase.
int immediateStop();
// Makes one pin of setUpPins' list an output (a backend that made them all
// outputs in setUpPins has nothing left to do here).
void makeOutput(int pin);
// Ends servo pulse generation and hands back what set-up took. Pin levels are
// not changed.
void release();

// ---- Outputs ----------------------------------------------------------------------

void writePin(int pin, int level);  // Low or High
// Sets the pulse width of a servo line; the backend keeps the pulse train
// going by itself. Widths outside what the generator accepts are ignored by
// it, and the caller's angle has moved all the same.
void setServoWidth(int line, std::int32_t width_us);

// ---- Time -------------------------------------------------------------------------

// Pauses. No signal but the immediate stop shortens them: an interrupted
// pause resumes for its remaining time, so a burst of Ctrl-C cannot make a
// stepper outrun its pauses. Once the immediate stop has arrived, a sleeping
// pause (the one under way, and every later one) returns at once; the caller
// asks immediateStop() and ends what it was doing. A pause of 0 returns at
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

// Real monotonic time of the host in microseconds, in every backend and under
// the virtual clock too. Used only to judge the timing of the external program
// that writes the command file, which runs in real time whatever the
// simulator's clock does. Never traced.
std::uint64_t hostClock_us();

}  // namespace hw
