// The product's move clock, seen by the benchmark.
//
// The benchmark binary is linked with --wrap for hw::moveClock_us (mangled
// _ZN2hw12moveClock_usEv): the timed loop's calls land here, and the real
// simulator clock is reached as __real_... . The product's code is measured
// exactly as it is built; the probe adds a few loads and stores per pass,
// the same as it adds to the baseline's own clock.
#include <cstdint>

#include "probe.h"

extern "C" std::uint64_t __real__ZN2hw12moveClock_usEv();

extern "C" std::uint64_t __wrap__ZN2hw12moveClock_usEv() {
    const std::uint64_t reading = __real__ZN2hw12moveClock_usEv();
    bench::onMoveClock(reading);
    return reading;
}
