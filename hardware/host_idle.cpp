// The idle wait of every backend (hw::waitIdle in hardware.h): inotify
// watches on the working directory and on the command file, the immediate
// stop's pipe and SIGINT's pipe (host_stop.h) in one ppoll, bounded by the
// caller's timeout. The caller's rescan after each timeout covers what
// inotify cannot see (a change made on another machine of a network file
// system, a file system mounted over the directory's path).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/progress.h"
#include "hardware/hardware.h"
#include "hardware/host_stop.h"
#include "hardware/host_time.h"

namespace {

// What may make the command file appear, go or change, in two watches.
// The directory's: an entry created (a hard link or a symbolic link too),
// renamed into place or away, its mode, owner or link count changed
// (access(W_OK) may now say otherwise), removed; and the directory itself
// moved or removed. IN_Q_OVERFLOW, IN_IGNORED and IN_UNMOUNT come unasked
// (IN_DELETE_SELF and IN_IGNORED only once nothing holds the directory: see
// directoryRemoved). None of these comes from writing a file, so a file of
// the directory that another program writes without pause (a log) does not
// wake the wait at all: the directory's watch would report each of its
// writes, and the wait would take a core.
constexpr std::uint32_t DirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The command file's own watch, on the file the name holds now (not
// through a symbolic link), aimed again before every wait: written (each
// write, so a writer that keeps the file open is seen), closed after
// writing, its mode, owner or link count changed. Reading a file (the
// controller's own reads included) makes none of these, so a file the
// controller leaves in place does not wake it again and again.
constexpr std::uint32_t FileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW;
// Events read at a time: at least one of the largest (its name of up to
// NAME_MAX bytes), and a few dozen of the usual size.
constexpr std::size_t EventBufferBytes = 4096;
constexpr std::uint64_t NanosPerMicro = 1000;
constexpr std::uint64_t MicrosPerSecond = 1000000;

struct Watcher {
    bool setUp = false;  // the first call has been made
    int fd = -1;         // the inotify instance, -1 when there is none
    bool watching = false;
    int directory = -1;  // the directory's watch
    int file = -1;       // the command file's watch, -1 while the name holds none
};
Watcher watcher;

// The caller's descriptors (watchWhileIdle).
int extraFds[hw::IdleDescriptorsMax];
std::size_t extraCount = 0;

// What the events read so far say.
enum class Seen { Nothing, Change, Gone, Broken };

// Reads every queued event; a change when one names `name` in the
// directory, comes from the command file's watch, concerns the directory
// itself or reports a lost event (queue overflow). Broken when the instance
// cannot be read (it should not happen): a wait that returned at once again
// and again would be a busy poll.
Seen readEvents(const char* name) {
    alignas(inotify_event) char buffer[EventBufferBytes];
    Seen seen = Seen::Nothing;
    for (;;) {
        const ssize_t n = read(watcher.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Seen::Broken;  // errno says why
        if (n <= 0) return seen;                            // EAGAIN: all read
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* eventName = buffer + at + static_cast<ssize_t>(sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                if (seen == Seen::Nothing) seen = Seen::Change;
                continue;
            }
            if (event.wd != watcher.directory) {
                // The command file's: a write, a close, its mode. A file the
                // name held before (its watch removed, IN_IGNORED) is nothing.
                if (event.wd == watcher.file && seen == Seen::Nothing &&
                    (event.mask & FileEvents) != 0) {
                    seen = Seen::Change;
                }
                if (event.wd == watcher.file && (event.mask & IN_IGNORED) != 0) watcher.file = -1;
                continue;
            }
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
                // The watch is gone with the directory (IN_IGNORED follows
                // IN_DELETE_SELF and IN_UNMOUNT).
                watcher.watching = false;
                seen = Seen::Gone;
                continue;
            }
            const bool aboutName = event.len > 0 && std::strcmp(eventName, name) == 0;
            if (seen == Seen::Nothing && ((event.mask & IN_MOVE_SELF) != 0 || aboutName)) {
                seen = Seen::Change;
            }
        }
    }
}

// Aims the command file's watch at the file the name holds now. true when
// that is a file not watched before: it may have been written between the
// caller's last look and this watch, so the caller looks once more. A name
// that holds nothing, or a file this user may not read, has no watch: its
// creation, its rename into place and a change of its mode come through the
// directory's watch.
bool aimFileWatch(const char* name) {
    const int wd = inotify_add_watch(watcher.fd, name, FileEvents);
    if (wd == watcher.file) return false;
    if (watcher.file >= 0) inotify_rm_watch(watcher.fd, watcher.file);
    watcher.file = wd >= 0 && wd != watcher.directory ? wd : -1;
    return watcher.file >= 0;
}

// The working directory has been removed: its link count is 0. (The kernel
// sends IN_DELETE_SELF only once the last reference to the directory is gone,
// and the controller's own working directory is one.)
bool directoryRemoved() {
    struct stat dir {};
    return stat(".", &dir) == 0 && dir.st_nlink == 0;
}

// The watch given up: later waits end by their timeout or a signal alone.
hw::IdleWake cannotWatch() {
    const int error = errno;
    close(watcher.fd);
    watcher.fd = -1;
    watcher.watching = false;
    watcher.file = -1;
    errno = error;
    return hw::IdleWake::CannotWatch;
}

hw::IdleWake directoryGone() {
    close(watcher.fd);
    watcher.fd = -1;
    watcher.watching = false;
    watcher.file = -1;
    return hw::IdleWake::DirectoryGone;
}

timespec spanOf(std::uint64_t span_us) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(span_us / MicrosPerSecond);
    t.tv_nsec = static_cast<long>((span_us % MicrosPerSecond) * NanosPerMicro);
    return t;
}

}  // namespace

namespace hw {

void watchWhileIdle(const int* fds, std::size_t count) {
    extraCount = count < IdleDescriptorsMax ? count : IdleDescriptorsMax;
    for (std::size_t k = 0; k < extraCount; ++k) extraFds[k] = fds[k];
}

IdleWake waitIdle(const char* name, std::uint64_t timeout_us) {
    if (!watcher.setUp) {
        watcher.setUp = true;
        watcher.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watcher.fd >= 0)
            watcher.directory = inotify_add_watch(watcher.fd, ".", DirectoryEvents);
        if (watcher.directory >= 0) {
            watcher.watching = true;
            aimFileWatch(name);
            return IdleWake::Changed;
        }
        const int error = errno;
        if (watcher.fd >= 0) close(watcher.fd);
        watcher.fd = -1;
        errno = error;
        return IdleWake::CannotWatch;
    }
    if (watcher.watching && aimFileWatch(name)) return IdleWake::Changed;
    const std::uint64_t deadline_us = host::monotonic_us() + timeout_us;
    // The watchdog (common/progress.h): alive while waiting to the deadline.
    const progress::SleepScope asleep(deadline_us / MicrosPerSecond);
    for (;;) {
        if (host::immediateStopSignal() != 0) return IdleWake::Signal;
        const std::uint64_t now_us = host::monotonic_us();
        if (now_us >= deadline_us) {
            if (watcher.watching && directoryRemoved()) return directoryGone();
            return IdleWake::TimedOut;
        }
        pollfd watch[3 + hw::IdleDescriptorsMax] = {
            {host::immediateStopWakeFd(), POLLIN, 0},
            {host::interruptWakeFd(), POLLIN, 0},
            {watcher.watching ? watcher.fd : -1, POLLIN, 0}};
        for (std::size_t k = 0; k < extraCount; ++k) watch[3 + k] = pollfd{extraFds[k], POLLIN, 0};
        const timespec left = spanOf(deadline_us - now_us);
        // A negative descriptor is left out by ppoll; any signal (EINTR)
        // only makes the loop look at the flag and the clock again.
        if (ppoll(watch, 3 + extraCount, &left, nullptr) <= 0) continue;
        for (std::size_t k = 0; k < extraCount; ++k) {
            if (watch[3 + k].revents != 0) return IdleWake::Changed;
        }
        if ((watch[0].revents & POLLIN) != 0) {
            if (host::immediateStopSignal() != 0) return IdleWake::Signal;
            // A resume's wake-up (hold, resume, abort share the pipe):
            // nothing for the idle wait; a hold dropped is for the caller
            // to say.
            host::clearWakeUps();
            if (host::holdsDropped()) return IdleWake::Signal;
            continue;
        }
        if ((watch[1].revents & POLLIN) != 0) {
            host::drainInterruptWake();
            return IdleWake::Signal;
        }
        if ((watch[2].revents & (POLLERR | POLLNVAL)) != 0) {
            errno = EIO;
            return cannotWatch();
        }
        if (watch[2].revents != 0) {
            switch (readEvents(name)) {
                case Seen::Broken:
                    return cannotWatch();
                case Seen::Gone:
                    return directoryGone();
                case Seen::Change:
                    return IdleWake::Changed;
                case Seen::Nothing:
                    // Other names changed: the directory may be being
                    // emptied to be removed.
                    if (directoryRemoved()) return directoryGone();
                    break;
            }
        }
    }
}

}  // namespace hw
