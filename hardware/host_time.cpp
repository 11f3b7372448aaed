#include "hardware/host_time.h"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <limits>

#include "common/config.h"
#include "common/progress.h"
#include "hardware/hardware.h"
#include "hardware/host_stop.h"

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

// b - a for a before b.
timespec difference(const timespec& a, const timespec& b) {
    timespec d{b.tv_sec - a.tv_sec, b.tv_nsec - a.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_nsec += static_cast<long>(NanosPerSecond);
        --d.tv_sec;
    }
    return d;
}

timespec fromMicros(std::uint64_t t_us) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(t_us / 1000000u);
    t.tv_nsec = static_cast<long>((t_us % 1000000u) * NanosPerMicro);
    return t;
}

// A thread or process created while at real-time priority starts at normal
// priority (hardware.h).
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

// Sleeps to an absolute deadline on the monotonic clock, watching the
// immediate stop's pipe: a stop that arrived before the sleep or arrives
// during it ends it at once, whichever thread the signal landed on (false).
// Any other signal (EINTR) only makes it sleep again toward the same
// deadline, so the sleep ends when first asked (true). (For a sleep of t the
// kernel allows itself max(t / 1000, timer slack) of lateness: 0.5 us on a
// 500 us settle pause.)
bool sleepUntil(const timespec& deadline) {
    const int wake = immediateStopWakeFd();
    for (;;) {
        if (immediateStopSignal() != 0 || abortRequested()) return false;
        const timespec now = monotonicNow();
        if (!before(now, deadline)) return true;
        const timespec left = difference(now, deadline);
        pollfd watch{wake, POLLIN, 0};
        if (ppoll(&watch, wake >= 0 ? 1 : 0, &left, nullptr) == 1) {
            // A resume's wake-up, or an abort no longer armed: the flags
            // above are the truth, the byte only woke us.
            if (immediateStopSignal() == 0 && !abortRequested()) clearWakeUps();
        }
    }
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
    // A pause may outlast the watchdog's interval (a dwell of minutes): the
    // thread is alive while it sleeps to its deadline.
    progress::sleepingUntil(static_cast<std::uint64_t>(deadline.tv_sec));
    sleepUntil(deadline);
    progress::awake();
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
    // A refusal here (the limits changed since the probe) leaves the loop at
    // normal priority, its timed phase spinning, as after a refused probe.
    if (realTimeDepth++ == 0 && !setFifo()) realTimeDepth = 0;
}

void leaveRealTime() {
    if (realTimeDepth == 0) return;
    if (--realTimeDepth == 0) setNormal();
}

void WakeAhead::learn(std::uint64_t late_us) {
    const double late = static_cast<double>(late_us);
    lateness_us -= lateness_us / WakeLatenessForget_wakeups;
    if (late > lateness_us) lateness_us = late;
}

std::uint64_t WakeAhead::ahead_us() const {
    const double wanted = lateness_us + static_cast<double>(WakeAheadMargin_us);
    if (!(wanted > static_cast<double>(SlotWakeAheadMin_us))) return SlotWakeAheadMin_us;
    if (wanted > static_cast<double>(SlotWakeAheadMax_us)) return SlotWakeAheadMax_us;
    return static_cast<std::uint64_t>(wanted);
}

void SpinShare::note(std::uint64_t spun_us, std::uint64_t waited_us) {
    constexpr double Keep = 1.0 - 1.0 / SpinShareForget_waits;
    spun = spun * Keep + static_cast<double>(spun_us);
    waited = waited * Keep + static_cast<double>(waited_us);
}

bool SpinShare::under() const {
    return !(spun > SpinShareMax * waited);
}

namespace {
WakeAhead wakeAhead;  // the stepping thread's, for the life of the process
SpinShare spinShare;
}  // namespace

std::uint64_t slotWakeAhead_us() {
    return wakeAhead.ahead_us();
}

void waitForSlot_us(std::uint64_t deadline_us) {
    if (realTimeDepth == 0) return;
    const std::uint64_t now_us = monotonic_us();
    if (deadline_us <= now_us) return;
    // Asleep to the wake-ahead before the slot, then a spin to it. While
    // the recent waits spun more than SpinShareMax of their time (a pace
    // whose waits are shorter than the wake-ahead), a spin of at most half
    // the wait: the stepping thread gives the CPU back often enough that
    // the kernel never throttles it. Only a wait that sleeps teaches the
    // wake-ahead anything.
    const std::uint64_t wait_us = deadline_us - now_us;
    std::uint64_t ahead_us = wakeAhead.ahead_us();
    if (!spinShare.under() && ahead_us > wait_us / 2) ahead_us = wait_us / 2;
    spinShare.note(ahead_us < wait_us ? ahead_us : wait_us, wait_us);
    const std::uint64_t wake_us = deadline_us > ahead_us ? deadline_us - ahead_us : 0;
    if (wake_us > now_us) {
        if (!sleepUntil(fromMicros(wake_us))) return;
        const std::uint64_t woke_us = monotonic_us();
        wakeAhead.learn(woke_us > wake_us ? woke_us - wake_us : 0);
    }
    while (monotonic_us() < deadline_us && immediateStopSignal() == 0) {
    }
}

}  // namespace host

namespace hw {

// The same in every backend: the host's own clock, under the simulator's
// virtual clock and the kernel backend's fake kernel too, since the program
// that writes the command file runs in real time.
std::uint64_t hostClock_us() {
    return host::monotonic_us();
}

bool holdRequested() {
    return host::holdRequested();
}

bool abortRequested() {
    return host::abortRequested();
}

void armCommand(bool armed) {
    host::armCommand(armed);
}

int droppedHolds() {
    return host::takeDroppedHolds();
}

bool stopWhileHeld() {
    return host::stopWhileHeld();
}

bool waitReadable(int fd, int timeout_ms) {
    pollfd watch{fd, POLLIN, 0};
    return poll(&watch, 1, timeout_ms) == 1 && (watch.revents & POLLIN) != 0;
}

// Every backend enters and leaves real-time priority the same way; where the
// start-up probe was not made or was refused (the simulator's virtual clock,
// the kernel tests' fake kernel, a user without the right) both change
// nothing.
void enterRealTime() {
    host::enterRealTime();
}

void leaveRealTime() {
    host::leaveRealTime();
}

}  // namespace hw
