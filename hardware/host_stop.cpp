#include "hardware/host_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <limits>

#include "common/progress.h"
#include "hardware/host_time.h"

namespace host {

namespace {

// Lock-free, so a plain load in the timed loop and a store in a handler on
// any thread are both sound.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");
int wakePipe[2] = {-1, -1};
// SIGINT's pipe and the controller's callback, both set before the handler
// is installed.
int interruptPipe[2] = {-1, -1};
void (*interruptCallback)(int) = nullptr;
// Hold and abort act on the command under way only: both count while
// armed (a command runs). A hold that comes unarmed, or that a command's
// end leaves, is dropped and counted for the main loop to say.
std::atomic<int> holding{0};
std::atomic<int> armed{0};
std::atomic<int> aborting{0};
std::atomic<int> stoppedHeld{0};
std::atomic<int> droppedHolds{0};
// The hold in place has held a stepping loop (waitWhileHeld met it).
std::atomic<int> holdActed{0};
// When a resume last lowered a hold (monotonic us, 0 for never): a SIGINT
// within ResumeSettle_ms of it came with the resume, and finds the command
// held, whether a loop was held or a dwell ran on.
std::atomic<std::uint64_t> resumedAt_us{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "set in a signal handler");
constexpr std::uint64_t ResumeSettle_us = ResumeSettle_ms * 1000ull;

bool resumedJustNow() {
    const std::uint64_t at = resumedAt_us.load();
    return at != 0 && monotonic_us() - at < ResumeSettle_us;
}

// Lowers the hold flag; a hold it lowers that held nothing (it came as the
// command ended) is counted as dropped, unless an abort or a stop ended the
// command: then it did its part.
void dropHold() {
    const bool acted = holdActed.exchange(0) != 0;
    if (holding.exchange(0) != 0 && !acted && aborting.load() == 0) droppedHolds.fetch_add(1);
}

void wakePauses() {
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        // A full pipe is still readable, which is all a waker needs.
        if (write(wakePipe[1], &byte, 1) < 0) {
        }
    }
}

void drain(int fd) {
    if (fd < 0) return;
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

// Reads and writes resume after a handler; the pauses do not (ppoll is never
// restarted), so they look at the flag.
void setHandler(int signum, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signum, &action, nullptr);
}

}  // namespace

void prepareImmediateStop() {
    if (wakePipe[0] >= 0) return;
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe a pause sleeping at the moment the signal lands
        // still ends at its EINTR (the handler runs on the sleeping thread
        // in the simulator); pauses after it see the flag.
        wakePipe[0] = wakePipe[1] = -1;
    }
}

void noteImmediateStop(int signum) {
    // A handler may land between a system call and the read of its errno.
    const int savedErrno = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, signum);
    wakePauses();
    errno = savedErrno;
}

void noteControlSignal(int signum) {
    const int savedErrno = errno;
    if (signum == HoldSignal && armed.load() != 0) {
        if (holding.load() == 0) holdActed.store(0);  // a new hold
        holding.store(1);
        // Disarmed meanwhile (on another thread): its disarm may have looked
        // before this store, so the hold is dropped here.
        if (armed.load() == 0) dropHold();
    } else if (signum == HoldSignal) {
        droppedHolds.fetch_add(1);
        // The idle wait wakes, so the drop is said at once.
        wakePauses();
    } else if (signum == ResumeSignal) {
        // The time first: a SIGINT on another thread between the two then
        // sees the command held or just resumed.
        if (holding.load() != 0) resumedAt_us.store(monotonic_us());
        holding.store(0);
        wakePauses();
    } else if (signum == AbortSignal && armed.load() != 0) {
        aborting.store(1);
        wakePauses();
    }
    errno = savedErrno;
}

void hookControlBySigaction() {
    for (int signum : ControlSignals) setHandler(signum, noteControlSignal, SA_RESTART);
}

bool holdRequested() {
    return holding.load(std::memory_order_relaxed) != 0;
}

bool abortRequested() {
    return aborting.load(std::memory_order_relaxed) != 0;
}

void armCommand(bool on) {
    armed.store(on ? 1 : 0);
    if (on) return;
    dropHold();  // before the abort flag goes: it tells a cut command
    aborting.store(0);
    stoppedHeld.store(0);
    resumedAt_us.store(0);
}

void holdNow() {
    holding.store(1);
}

bool stopWhileHeld() {
    return stoppedHeld.load(std::memory_order_relaxed) != 0;
}

int takeDroppedHolds() {
    return droppedHolds.exchange(0);
}

bool holdsDropped() {
    return droppedHolds.load() != 0;
}

void waitWhileHeld() {
    if (!holdRequested()) return;
    holdActed.store(1);
    // The watchdog (common/progress.h): a held controller is alive, however
    // long the hold; the wait has no deadline of its own.
    const progress::SleepScope asleep(std::numeric_limits<std::uint32_t>::max() - 1u);
    const int wake = wakePipe[0];
    const auto cutShort = [] { return abortRequested() || immediateStopSignal() != 0; };
    for (;;) {
        while (holdRequested() && !cutShort()) {
            pollfd watch{wake, POLLIN, 0};
            // Without the pipe, look again every 10 ms.
            const timespec tick{0, 10000000};
            ppoll(&watch, wake >= 0 ? 1 : 0, wake >= 0 ? nullptr : &tick, nullptr);
            drain(wakePipe[0]);
        }
        if (cutShort()) break;
        // Resumed: a SIGINT sent with the resume may still be on its way
        // (noteInterrupt ends the command then); held again meanwhile, the
        // loop waits again.
        const std::uint64_t until_us = resumedAt_us.load() + ResumeSettle_us;
        for (std::uint64_t now_us = monotonic_us();
             now_us < until_us && !cutShort() && !holdRequested(); now_us = monotonic_us()) {
            const std::uint64_t left_us = until_us - now_us;
            const timespec left{0, static_cast<long>(left_us * 1000u)};
            pollfd watch{wake, POLLIN, 0};
            ppoll(&watch, wake >= 0 ? 1 : 0, &left, nullptr);
            drain(wakePipe[0]);
        }
        if (cutShort() || !holdRequested()) break;
    }
}

void ignoreOutputSignals() {
    for (int signum : {SIGPIPE, SIGXFSZ}) setHandler(signum, SIG_IGN, 0);
}

void hookImmediateStopBySigaction() {
    prepareImmediateStop();
    for (int signum : ImmediateStopSignals) setHandler(signum, noteImmediateStop, SA_RESTART);
    ignoreOutputSignals();
    hookControlBySigaction();
}

void prepareInterrupt(void (*onInterrupt)(int)) {
    interruptCallback = onInterrupt;
    if (interruptPipe[0] >= 0) return;
    if (pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe an idle wait still ends at its rescan interval.
        interruptPipe[0] = interruptPipe[1] = -1;
    }
}

void noteInterrupt(int signum) {
    const int savedErrno = errno;
    // An orderly stop while held ends the held command where it stands, as
    // an abort does: the resume that may follow (systemd sends SIGCONT right
    // after its stop signal) must not start the held steps again. Noted
    // before the callback, so the status already knows when it wakes.
    if (armed.load() != 0 && (holding.load() != 0 || resumedJustNow())) {
        stoppedHeld.store(1);
        aborting.store(1);
        wakePauses();
    }
    if (interruptCallback != nullptr) interruptCallback(signum);
    if (interruptPipe[1] >= 0) {
        const char byte = 1;
        // A full pipe is still readable, which is all a waiter needs.
        if (write(interruptPipe[1], &byte, 1) < 0) {
        }
    }
    errno = savedErrno;
}

void hookInterruptBySigaction(void (*onInterrupt)(int)) {
    prepareInterrupt(onInterrupt);
    setHandler(SIGINT, noteInterrupt, SA_RESTART);
}

int interruptWakeFd() {
    return interruptPipe[0];
}

void drainInterruptWake() {
    drain(interruptPipe[0]);
}

int immediateStopSignal() {
    return stopSignal.load(std::memory_order_relaxed);
}

int immediateStopWakeFd() {
    return wakePipe[0];
}

void clearWakeUps() {
    drain(wakePipe[0]);
}

void clearImmediateStop() {
    stopSignal.store(0);
    drain(wakePipe[0]);
}

}  // namespace host
