/*
 * Reports the controller's life to systemd as datagrams on the socket named in the environment,
 * and pings only while the main thread shows progress. start sets up the address and the socket
 * and, when a watchdog interval is given, a thread that compares the shared progress counter once
 * per interval. ready and stopping send through the same socket from the calling thread. start
 * must come first: without a socket, send does nothing and the other calls have no effect.
 */
#include "controller/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/progress.h"

namespace watchdog {

namespace {

constexpr std::uint64_t MicrosPerSecond = 1000000;
constexpr std::uint64_t NanosPerMicro = 1000;
// The shortest ping interval taken from $WATCHDOG_USEC (us): a smaller one
// would only load the machine.
constexpr std::uint64_t MinimumInterval_us = 10000;

// start writes these four before it creates the thread, and nothing changes them afterwards, so
// both threads read them without a lock.
int notifySocket = -1;
sockaddr_un address{};
socklen_t addressLength = 0;
std::uint64_t interval_us = 0;

// One datagram; false when the manager did not take it.
bool send(const char* message) {
    if (notifySocket < 0) return false;
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE: it shows as a failed send
    // instead.
    const ssize_t sent = ::sendto(notifySocket, message, std::strlen(message), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    return sent == static_cast<ssize_t>(std::strlen(message));
}

std::uint64_t monotonic_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec);
}

void sleepFor_us(std::uint64_t pause_us) {
    timespec rest{static_cast<time_t>(pause_us / MicrosPerSecond),
                  static_cast<long>(pause_us % MicrosPerSecond * NanosPerMicro)};
    // An interrupted nanosleep writes the time left back into rest, so the next round sleeps only
    // the remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Judges the main thread once per interval; only a change in the counter matters, so its wrapping
// round to 0 does no harm. Relaxed loads are enough, since no other data is read on the strength
// of these values.
void* watch(void*) {
    std::uint32_t seen = progress::passes.load(std::memory_order_relaxed);
    bool stuck = false;
    for (;;) {
        sleepFor_us(interval_us);
        const std::uint32_t now = progress::passes.load(std::memory_order_relaxed);
        const std::uint32_t asleepUntil = progress::asleepUntil_s.load(std::memory_order_relaxed);
        // A sleep announced in asleepUntil_s counts as life up to and including its last second;
        // with 120 there, a still counter is accepted at second 120 but not at 121. 0 means no
        // sleep is announced.
        const bool alive = now != seen || (asleepUntil != 0 && monotonic_s() <= asleepUntil);
        seen = now;
        if (alive) {
            send("WATCHDOG=1");
            if (stuck) std::fprintf(stderr, "cablerig: watchdog: the main thread moves again\n");
            stuck = false;
        } else if (!stuck) {
            // Said once per stall: stuck holds back repeats until the counter moves or a sleep is
            // announced, and then the pings resume.
            std::fprintf(stderr,
                         "cablerig: watchdog: the main thread has shown no progress for %llu ms; "
                         "no more WATCHDOG=1: systemd ends the controller when WatchdogSec runs "
                         "out\n",
                         static_cast<unsigned long long>(interval_us / 1000));
            send("STATUS=the main thread is stuck: the watchdog pings have stopped");
            stuck = true;
        }
    }
    return nullptr;
}

// $WATCHDOG_USEC for this process, 0 when there is none.
std::uint64_t watchdogInterval_us() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr || *usec == '\0') return 0;
    const char* pid = std::getenv("WATCHDOG_PID");
    // A process inherits its parent's environment, so an interval marked with another process id
    // is not meant for this one.
    if (pid != nullptr && *pid != '\0' && std::strtoll(pid, nullptr, 10) != getpid()) return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    // Text after the digits, as in "30s", rejects the whole value rather than using the 30.
    if (*end != '\0' || value == 0) return 0;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void start() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return;
    const std::size_t length = std::strlen(path);
    // A path, or an abstract name written with a leading '@'.
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
        std::fprintf(stderr, "cablerig: NOTIFY_SOCKET=%s is no Unix socket address: ignored\n",
                     path);
        return;
    }
    address.sun_family = AF_UNIX;
    // The length test above leaves room for a final NUL, which the zeroed address already holds.
    std::memcpy(address.sun_path, path, length);
    // A leading NUL byte is how Linux marks an abstract socket name.
    if (path[0] == '@') address.sun_path[0] = '\0';
    // The length leaves out the final NUL: in an abstract name every counted byte belongs to the
    // name, so one more would address a different socket.
    addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // Non-blocking: a manager that does not read cannot stop the watchdog
    // thread, which must go on judging the main thread.
    notifySocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notifySocket < 0) {
        std::fprintf(stderr, "cablerig: cannot make the socket to tell systemd: %s\n",
                     std::strerror(errno));
        return;
    }
    const std::uint64_t watchdog_us = watchdogInterval_us();
    // With no interval the socket stays open, so READY and STOPPING are still sent, but no thread
    // runs.
    if (watchdog_us == 0) return;
    // Half the interval, as systemd asks of a watchdog client.
    interval_us = watchdog_us / 2 > MinimumInterval_us ? watchdog_us / 2 : MinimumInterval_us;
    // Created with every signal blocked, which it keeps: SIGINT and the
    // immediate stop's signals are the main thread's to take.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // creation and the old mask is put back right after, whether or not it succeeded.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        std::fprintf(stderr,
                     "cablerig: cannot start the watchdog thread: %s; systemd's watchdog will end "
                     "the controller\n",
                     std::strerror(error));
        return;
    }
    // Nothing joins the thread: it loops until the process ends.
    pthread_detach(thread);
}

void ready() {
    // The socket is tested first so that a run without systemd prints no complaint.
    if (notifySocket >= 0 && !send("READY=1")) {
        std::fprintf(stderr, "cablerig: could not tell systemd READY=1 (%s): %s\n",
                     address.sun_path[0] != '\0' ? address.sun_path : "abstract socket",
                     std::strerror(errno));
    }
}

void stopping() {
    send("STOPPING=1");
}

}  // namespace watchdog
