// The hardware layer: every pin write, pin mode, servo pulse, signal hook,
// sleep and clock reading of the controller passes through these functions.
//
// Two implementations exist and the build picks one at link time:
//   hardware_pi.cpp   the Raspberry Pi: wiringPi for the pins, pigpio for the
//                     servos and the SIGINT hook (binary `cablerig`);
//   hardware_sim.cpp  the simulator: a trace file and a real or virtual
//                     clock instead of GPIO (binary `cablerig-sim`).
// The functions carry the names of the library calls they stand for, so the
// code above this layer reads like code written against the libraries, and
// the simulator's trace names each call the same way.
//
// Nothing above this header knows which backend it runs on.
#pragma once

#include <cstdint>

namespace hw {

// wiringPi, pin numbers in wiringPi numbering.
int wiringPiSetup();  // -1 on failure, anything else is success
void pinMode(int pin, int mode);
void digitalWrite(int pin, int level);

// pigpio, GPIO numbers in BCM numbering.
int gpioInitialise();  // library version (>= 0) on success, negative on failure
void gpioSetSignalFunc(int signum, void (*handler)(int));
void gpioServo(int gpio, int width_us);  // result ignored by every caller
void gpioTerminate();

// Pauses. A signal never shortens them: an interrupted pause resumes for its
// remaining time, so a burst of Ctrl-C cannot make a stepper outrun its
// pauses. A pause of 0 returns at once; a pause under 100 us (the 5 us step
// pulse) is a busy wait on the monotonic clock, since a sleep would overshoot
// it several times over; longer pauses sleep.
void usleep(std::uint32_t pause_us);
void sleep(std::uint32_t pause_s);

// The move clock: monotonic microseconds, 64 bits wide, so it neither wraps
// nor jumps when the wall clock is set (a Pi without a real-time clock steps
// its wall clock at boot). Under the simulator's virtual clock every reading
// advances time by 1 us (sim::setClockReadCost_us lets in-process tests make
// readings dearer, to stand in for a slow machine).
std::uint64_t moveClock_us();

// Real monotonic time of the host in microseconds, in both backends and under
// the virtual clock too. Used only to judge the timing of the external program
// that writes the command file, which runs in real time whatever the
// simulator's clock does. Never traced.
std::uint64_t hostClock_us();

}  // namespace hw
