// Two hardware-layer calls of the product, seen by the benchmark.
//
// The benchmark binary is linked with --wrap for hw::moveClock_us and
// hw::usleep (mangled _ZN2hw12moveClock_usEv and _ZN2hw6usleepEj): the
// product's calls land here, and the real simulator functions are reached as
// __real_... . The product's code is measured exactly as it is built.
//
//   move clock  every reading goes to the probe, which adds a few loads and
//               stores per pass, the same as it adds to the baseline's clock;
//   usleep      passed through, unless bench::spinShortPauses is set: then a
//               pause of the winch pulse's length is a busy wait on the
//               monotonic clock instead of a sleep. That is a lever the
//               product does not use (its pulse is a sleep); the benchmark
//               measures what it would give.
#include <cstdint>

#include "actuators/actuators.h"
#include "probe.h"

extern "C" std::uint64_t __real__ZN2hw12moveClock_usEv();
extern "C" void __real__ZN2hw6usleepEj(std::uint32_t pause_us);

namespace bench {
bool spinShortPauses = false;
}

extern "C" std::uint64_t __wrap__ZN2hw12moveClock_usEv() {
    const std::uint64_t reading = __real__ZN2hw12moveClock_usEv();
    bench::onMoveClock(reading);
    return reading;
}

extern "C" void __wrap__ZN2hw6usleepEj(std::uint32_t pause_us) {
    if (bench::spinShortPauses && pause_us == WinchStepPulse_us) {
        const std::uint64_t until = bench::now_ns() + std::uint64_t{pause_us} * 1000u;
        while (bench::now_ns() < until) {
        }
        return;
    }
    __real__ZN2hw6usleepEj(pause_us);
}
