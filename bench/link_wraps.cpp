// Two hardware-layer calls of the product, seen by the benchmark.
//
// The benchmark binary is linked with --wrap for hw::moveClock_us and
// hw::enterRealTime (mangled _ZN2hw12moveClock_usEv, _ZN2hw13enterRealTimeEv):
// the product's calls land here, and the real simulator functions are reached
// as __real_... . The product's code is measured exactly as it is built.
//
//   move clock      every reading goes to the probe, which adds a few loads
//                   and stores per pass, the same as it adds to the
//                   baseline's clock;
//   enterRealTime   passed through, unless bench::realTimeAllowed is false:
//                   then the product steps as where real-time priority is not
//                   permitted (its leaveRealTime and waitForSlot then do
//                   nothing either): the fallback, measured side by side.
#include <cstdint>

#include "probe.h"

extern "C" std::uint64_t __real__ZN2hw12moveClock_usEv();
extern "C" void __real__ZN2hw13enterRealTimeEv();

extern "C" std::uint64_t __wrap__ZN2hw12moveClock_usEv() {
    const std::uint64_t reading = __real__ZN2hw12moveClock_usEv();
    bench::onMoveClock(reading);
    return reading;
}

extern "C" void __wrap__ZN2hw13enterRealTimeEv() {
    if (bench::realTimeAllowed) __real__ZN2hw13enterRealTimeEv();
}
