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
std::atomic<int> holding{0};
std::atomic<int> abortArmed{0};
std::atomic<int> aborting{0};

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
    if (signum == HoldSignal) {
        holding.store(1);
    } else if (signum == ResumeSignal) {
        holding.store(0);
        wakePauses();
    } else if (signum == AbortSignal && abortArmed.load() != 0) {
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

void armAbort(bool armed) {
    abortArmed.store(armed ? 1 : 0);
    if (!armed) aborting.store(0);
}

void waitWhileHeld() {
    if (!holdRequested()) return;
    // The watchdog (common/progress.h): a held controller is alive, however
    // long the hold; the wait has no deadline of its own.
    const progress::SleepScope asleep(std::numeric_limits<std::uint32_t>::max() - 1u);
    const int wake = wakePipe[0];
    while (holdRequested() && !abortRequested() && immediateStopSignal() == 0) {
        pollfd watch{wake, POLLIN, 0};
        // Without the pipe, look again every 10 ms.
        const timespec tick{0, 10000000};
        ppoll(&watch, wake >= 0 ? 1 : 0, wake >= 0 ? nullptr : &tick, nullptr);
        drain(wakePipe[0]);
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
