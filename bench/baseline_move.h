// The coordinated move as a plain first implementation would write it: the
// yardstick the step-timing benchmark measures the product against.
//
// It keeps every rule of the move and of the winch and tilt drivers and
// makes the obvious choices everywhere else:
//   * the move clock is the wall clock, gettimeofday in microseconds modulo
//     100 s, held in 32 bits, with the wrap corrected once per reading;
//   * the 5 us step pulse and the driver pauses, 0 us in the timed phase
//     included, are libc usleep calls (each one a nanosleep, also for 0);
//   * every pass compares target and current value of each axis whose slot
//     has come, as doubles for cables and tilts;
//   * the calling thread's timer slack is whatever it is (the kernel's
//     default of 50 us unless someone lowered it).
// Pins and servos go through the hardware layer, so the simulator's observer
// sees the same edges as for the product's move. It prints the same lines
// and leaves the same machine state.
#pragma once

#include <cstdint>

namespace baseline {

// Wrap period of the baseline move clock.
constexpr std::uint64_t MoveClockPeriod_us = 100000000;

std::int32_t MoveToCoordinates(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5);

}  // namespace baseline
