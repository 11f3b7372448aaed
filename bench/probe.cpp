/*
 * Holds the recording state of one move and the clocks used to time it. installRecorder hooks the
 * simulator once; after that each move is bracketed by armMove and disarm, and hardware calls in
 * between become timestamped entries in a fixed array, so recording needs no allocation. Results
 * stay readable after disarm until the next armMove.
 */
#include "probe.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

extern "C" {
volatile int benchAllocArmed = 0;
volatile unsigned long benchAllocCount = 0;
}

namespace bench {

namespace {

constexpr std::uint64_t NanosPerSecond = 1000000000;
constexpr int NoSuchFd = -1;
constexpr char StartMarker[] = "bench-timed-start";
constexpr char EndMarker[] = "bench-timed-end";

std::uint64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * NanosPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec);
}

void recordEdge(const sim::Event& event, void* /*context*/) {
    MoveProbe& p = probe;
    // Calls outside the started span are dropped.
    if (!p.started) return;
    // A full array keeps its earliest events and raises a flag instead of writing past the end.
    if (p.eventCount >= EventCapacity) {
        p.overflow = true;
        return;
    }
    events[p.eventCount++] =
        EdgeEvent{now_ns(), static_cast<std::int32_t>(event.a), static_cast<std::int32_t>(event.b),
                  static_cast<std::uint8_t>(event.call)};
}

}  // namespace

MoveProbe probe{};
EdgeEvent events[EventCapacity];
bool realTimeAllowed = true;

std::uint64_t now_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

std::uint64_t threadCpu_ns() {
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

void installRecorder() {
    // Writing the whole array up front makes its pages present, so that first-touch page faults do
    // not fall into a measured move.
    std::memset(static_cast<void*>(events), 0, sizeof events);
    sim::setObserver(recordEdge, nullptr);
}

void armMove(std::uint64_t duration_us, std::uint64_t clockPeriod_us, bool audit) {
    probe = MoveProbe{};
    probe.duration_us = duration_us;
    probe.clockPeriod_us = clockPeriod_us;
    probe.audit = audit;
    probe.armed = true;
}

void disarm() {
    benchAllocArmed = 0;
    probe.armed = false;
    probe.started = false;
}

void auditMarker(bool start) {
    const char* text = start ? StartMarker : EndMarker;
    // The terminating zero is not part of the marker.
    const std::size_t length = start ? sizeof StartMarker - 1 : sizeof EndMarker - 1;
    // Fails with EBADF by design; strace shows the text.
    if (::write(NoSuchFd, text, length) < 0) return;
}

}  // namespace bench
