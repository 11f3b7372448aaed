#include "actuators/host_time.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace host {

namespace {
constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr std::uint64_t NanosPerMicro = 1000;
constexpr unsigned long MinimumTimerSlack_ns = 1;
}  // namespace

std::uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / NanosPerMicro;
}

void sleepFor_ns(std::uint64_t pause_ns) {
    if (pause_ns == 0) return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    std::uint64_t nsec = static_cast<std::uint64_t>(deadline.tv_nsec) + pause_ns % NanosPerSecond;
    deadline.tv_sec += static_cast<time_t>(pause_ns / NanosPerSecond + nsec / NanosPerSecond);
    deadline.tv_nsec = static_cast<long>(nsec % NanosPerSecond);
    // EINTR means a signal handler ran; the deadline is absolute, so simply
    // sleeping again finishes the pause at the time first asked for.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void minimiseTimerSlack() {
    prctl(PR_SET_TIMERSLACK, MinimumTimerSlack_ns, 0, 0, 0);
}

}  // namespace host
