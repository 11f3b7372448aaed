// The machine behind the Pi backend's fakes, for the tests only and never
// installed: the fake wiringPi (libwiringPi.so), the fake pigpio
// (libpigpio.so) and the seam's fake time (fake_time.cpp, in place of
// hardware/kernel_sys.cpp's) share one trace and one virtual clock through
// this library, so the library build of the controller (hardware/pi.cpp)
// writes the simulator's trace, in its format and with its clock
// (hardware/sim_trace.h). Read from the environment on first use:
//
//   CABLERIG_FAKE_TRACE=FILE   every library call and pause, line-buffered
//                              (the Pi backend's hw::idle does nothing, so
//                              nothing would write out a held-back trace while
//                              the controller waits); unset or empty: none
//   CABLERIG_FAKE_FAIL=wiringPiSetup | gpioInitialise
//                              that set-up fails, as the library documents it
//
// The clock is always virtual: a pause advances it by its length, a reading
// of the move clock by 1 us, the wait for a step slot to where a loop
// spinning on the clock would read it, as CABLERIG_SIM_CLOCK=virtual does.
#pragma once

#include <cstdint>

#include "hardware/sim.h"

namespace fakepi {

// Traces one call at the current virtual time, its arguments in trace order.
void record(sim::Call call, std::int64_t a = 0, std::int64_t b = 0);

// CABLERIG_FAKE_FAIL names this set-up call (wiringPiSetup, gpioInitialise).
bool setUpFails(sim::Call call);

// The virtual clock, in microseconds since the start.
std::uint64_t now_us();
void advance_us(std::uint64_t delay_us);
// A move-clock reading: the time, then the clock advanced by the cost of a
// reading.
std::uint64_t readMoveClock_us();
// Moves the clock on to the first reading at or after deadline_us.
void waitForSlot(std::uint64_t deadline_us);

// A call the library's documentation says a program must not make (a pin
// written before the library is set up, one not made an output): the
// controller would not work on the machine, so the fake says so on standard
// error ("fake wiringPi: digitalWrite 26: to a pin that is not an output")
// and aborts instead of going on as if it had.
[[noreturn]] void misuse(const char* library, const char* call, long long argument,
                         const char* what);

}  // namespace fakepi
