// The simulator's trace and the arithmetic of its virtual clock, apart from
// the backend that keeps them (sim.cpp), so that the test build of the Pi
// backend, whose fake wiringPi and pigpio write the same trace on the same
// clock (tests/pi/), shares the code instead of a copy of it. The trace
// format is a public contract (docs/testing.md, "The simulator as a test
// tool").
#pragma once

#include <cstdint>
#include <cstdio>

#include "hardware/sim.h"

namespace sim {

// Virtual microseconds each move-clock reading costs unless a test sets
// another (sim::setClockReadCost_us): what the environment contract promises.
constexpr std::uint64_t DefaultClockReadCost_us = 1;

enum class TraceBuffering {
    Line,  // one write per call: current at any moment, nothing lost to a kill
    Full,  // one write per 64 KiB: for the virtual clock's long runs
};

// Opens path for writing as a trace, truncated, with that buffering;
// nullptr (errno says why) when it cannot be opened.
std::FILE* openTrace(const char* path, TraceBuffering buffering);

// One line: "T NAME", "T NAME A" or "T NAME A B", with as many of the event's
// arguments as its call has.
void writeTraceLine(std::FILE* trace, const Event& event);

// Where the wait for a step slot at deadline_us leaves the virtual clock,
// which stands at now_us: the first reading at or after the deadline that a
// loop spinning on the move clock would make, each reading advancing the
// clock by readCost_us (0 counts as 1). now_us when the deadline has come.
std::uint64_t slotReading_us(std::uint64_t now_us, std::uint64_t deadline_us,
                             std::uint64_t readCost_us);

}  // namespace sim
