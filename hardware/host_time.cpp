#include "hardware/host_time.h"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "common/config.h"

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

timespec fromMicros(std::uint64_t t_us) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(t_us / 1000000u);
    t.tv_nsec = static_cast<long>((t_us % 1000000u) * NanosPerMicro);
    return t;
}

// Children (none today) must not inherit the priority.
constexpr int FifoPolicy = SCHED_FIFO | SCHED_RESET_ON_FORK;

bool realTimePermitted = false;
int realTimeDepth = 0;  // nesting of enterRealTime; > 0: at real-time priority

bool setFifo() {
    sched_param param{};
    param.sched_priority = RealTimePriority;
    return sched_setscheduler(0, FifoPolicy, &param) == 0;
}

void setNormal() {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
}
}  // namespace

std::uint64_t monotonic_us() {
    const timespec now = monotonicNow();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / NanosPerMicro;
}

void sleepFor_ns(std::uint64_t pause_ns) {
    if (pause_ns == 0) return;
    timespec deadline = monotonicNow();
    std::uint64_t nsec = static_cast<std::uint64_t>(deadline.tv_nsec) + pause_ns % NanosPerSecond;
    deadline.tv_sec += static_cast<time_t>(pause_ns / NanosPerSecond + nsec / NanosPerSecond);
    deadline.tv_nsec = static_cast<long>(nsec % NanosPerSecond);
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

int probeRealTime() {
    if (!setFifo()) return errno;
    setNormal();
    realTimePermitted = true;
    return 0;
}

void enterRealTime() {
    if (!realTimePermitted) return;
    // A refusal now (the limits changed since the probe) leaves the loop at
    // normal priority, spinning: today's behaviour.
    if (realTimeDepth++ == 0 && !setFifo()) realTimeDepth = 0;
}

void leaveRealTime() {
    if (realTimeDepth == 0) return;
    if (--realTimeDepth == 0) setNormal();
}

void waitForSlot_us(std::uint64_t deadline_us) {
    if (realTimeDepth == 0) return;
    const std::uint64_t now_us = monotonic_us();
    if (deadline_us <= now_us) return;
    if (deadline_us - now_us > SlotWakeAhead_us) {
        const timespec wake = fromMicros(deadline_us - SlotWakeAhead_us);
        // EINTR: a signal handler ran; the wake-up time is absolute.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
    }
    while (monotonic_us() < deadline_us) {
    }
}

}  // namespace host
