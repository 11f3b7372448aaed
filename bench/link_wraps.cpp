// Two hardware-layer calls of the product, seen by the benchmark.
//
// The benchmark binary is linked with --wrap for hw::moveClock_us and
// hw::usleep (mangled _ZN2hw12moveClock_usEv and _ZN2hw6usleepEj): the
// product's calls land here, and the real simulator functions are reached as
// __real_... . The product's code is measured exactly as it is built.
//
//   move clock  every reading goes to the probe, which adds a few loads and
//               stores per pass, the same as it adds to the baseline's clock;
//   usleep      passed through, unless bench::sleepShortPauses is set: then
//               every pause is slept with clock_nanosleep on an absolute
//               CLOCK_MONOTONIC deadline, as the product paused before it
//               busy-waited pauses under 100 us. Pauses of 100 us and more
//               the product sleeps that way itself, so the switch changes
//               only the 5 us winch pulse: the counterpart of the spin.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "actuators/sim.h"
#include "probe.h"

extern "C" std::uint64_t __real__ZN2hw12moveClock_usEv();
extern "C" void __real__ZN2hw6usleepEj(std::uint32_t pause_us);

namespace bench {

namespace {
constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr std::uint64_t NanosPerMicro = 1000;
}  // namespace

bool sleepShortPauses = false;

void absoluteSleep_ns(std::uint64_t pause_ns) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const std::uint64_t nsec =
        static_cast<std::uint64_t>(deadline.tv_nsec) + pause_ns % NanosPerSecond;
    deadline.tv_sec += static_cast<time_t>(pause_ns / NanosPerSecond + nsec / NanosPerSecond);
    deadline.tv_nsec = static_cast<long>(nsec % NanosPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace bench

extern "C" std::uint64_t __wrap__ZN2hw12moveClock_usEv() {
    const std::uint64_t reading = __real__ZN2hw12moveClock_usEv();
    bench::onMoveClock(reading);
    return reading;
}

extern "C" void __wrap__ZN2hw6usleepEj(std::uint32_t pause_us) {
    if (bench::sleepShortPauses && pause_us != 0) {
        // The simulator would record the call before pausing; so does this,
        // so the recorder costs the same in both variants.
        bench::recordCall(sim::Event{0, sim::Call::usleep, pause_us, 0});
        bench::absoluteSleep_ns(std::uint64_t{pause_us} * bench::NanosPerMicro);
        return;
    }
    __real__ZN2hw6usleepEj(pause_us);
}
