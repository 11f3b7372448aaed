/*
 * Measures how late a sleeping thread wakes, as a yardstick for the step timing. Each pass sleeps
 * to a deadline on a fixed grid and records the lateness in microseconds; the samples are
 * summarised once the loop is over.
 */
#include "wakeup_latency.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/config.h"
#include "probe.h"

namespace bench {

namespace {
constexpr std::uint64_t Interval_ns = 500000;  // cyclictest -i 500
constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr double NsPerUs = 1000.0;

// Splits nanoseconds because tv_nsec must stay below one second: 1500000000 gives 1 s and
// 500000000 ns.
timespec fromNanos(std::uint64_t t_ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(t_ns / NanosPerSecond);
    t.tv_nsec = static_cast<long>(t_ns % NanosPerSecond);
    return t;
}
}  // namespace

WakeUpResult measureWakeUps(Policy policy, int samples) {
    WakeUpResult r;
    const int oldPolicy = sched_getscheduler(0);
    sched_param oldParam{};
    sched_getparam(0, &oldParam);
    if (policy == Policy::Fifo) {
        sched_param param{};
        param.sched_priority = RealTimePriority;
        // Refused: ok is still false and the policy unchanged, so nothing needs restoring.
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return r;
    }
    std::vector<double> late;
    // Reserved ahead so that no reallocation falls between samples.
    late.reserve(static_cast<std::size_t>(samples));
    std::uint64_t deadline = now_ns() + Interval_ns;
    for (int i = 0; i < samples; ++i) {
        const timespec wake = fromNanos(deadline);
        // The deadline is absolute, so a sleep resumed after a signal is not lengthened.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        const std::uint64_t now = now_ns();
        late.push_back(static_cast<double>(now - deadline) / NsPerUs);
        // Stepping from the deadline, not from now, keeps the grid: after a wake-up 700 us late,
        // the next is at least 200 us late.
        deadline += Interval_ns;
        // A wake-up later than a whole interval: the next deadline is
        // already past; cyclictest keeps its grid as well.
    }
    if (policy == Policy::Fifo) sched_setscheduler(0, oldPolicy, &oldParam);
    r.ok = true;
    r.latency_us = summarize(std::move(late));
    return r;
}

void measureLimit(MachineLimit& m, int loaded, int samples) {
    m.fifo[loaded] = measureWakeUps(Policy::Fifo, samples);
    m.normal[loaded] = measureWakeUps(Policy::Normal, samples);
}

}  // namespace bench
