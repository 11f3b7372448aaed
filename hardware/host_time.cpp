#include "hardware/host_time.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <limits>

#include "common/config.h"

// A dwell of up to 2^32 - 1 s must fit a deadline on the monotonic clock.
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64");

namespace host {

namespace {
constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr std::uint64_t NanosPerMicro = 1000;

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
}  // namespace

std::uint64_t monotonic_us() {
    const timespec now = monotonicNow();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / NanosPerMicro;
}

timespec deadlineAfter(const timespec& start, std::uint64_t pause_ns) {
    const std::uint64_t nsec =
        static_cast<std::uint64_t>(start.tv_nsec) + pause_ns % NanosPerSecond;
    // At most 2^64 / 1e9 + 1, about 1.8e10: fits a 64-bit time_t.
    const auto seconds = static_cast<time_t>(pause_ns / NanosPerSecond + nsec / NanosPerSecond);
    constexpr time_t Latest = std::numeric_limits<time_t>::max();
    if (start.tv_sec > Latest - seconds) {
        return timespec{Latest, static_cast<long>(NanosPerSecond - 1)};
    }
    timespec deadline{};
    deadline.tv_sec = start.tv_sec + seconds;
    deadline.tv_nsec = static_cast<long>(nsec % NanosPerSecond);
    return deadline;
}

void sleepFor_ns(std::uint64_t pause_ns) {
    if (pause_ns == 0) return;
    const timespec deadline = deadlineAfter(monotonicNow(), pause_ns);
    if (pause_ns < SpinBelow_ns) {
        // A signal cannot shorten a spin: only the deadline ends it.
        while (before(monotonicNow(), deadline)) {
        }
        return;
    }
    // EINTR means a signal handler ran; the deadline is absolute, so simply
    // sleeping again finishes the pause at the time first asked for.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void minimiseTimerSlack() {
    prctl(PR_SET_TIMERSLACK, TimerSlack_ns, 0, 0, 0);
}

}  // namespace host
