// The main thread's sign of life, for the systemd watchdog
// (controller/watchdog.h): a counter that every pass of the main loop and
// every step of a driver bumps, and the deadline of the pause the thread
// sleeps in. Plain atomic operations, no system call and no lock, so the
// timed phase of a move may bump it on every step. The watchdog thread tells
// systemd the controller is alive only while the counter moves or a pause
// with a deadline ahead is under way: a main thread stuck anywhere else
// stops the pings, and systemd ends the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace progress {

// 32 bits: lock-free on every target (armhf included); only a change is
// looked at, so wrapping is harmless.
inline std::atomic<std::uint32_t> passes{0};
// CLOCK_MONOTONIC seconds, rounded up, at which the pause under way ends; 0
// when the main thread is in no pause.
inline std::atomic<std::uint32_t> asleepUntil_s{0};

inline void bump() {
    passes.fetch_add(1, std::memory_order_relaxed);
}

// Around a sleep that may outlast the watchdog's interval (a dwell, a jog's
// pause): the thread is alive until the deadline.
inline void sleepingUntil(std::uint64_t deadline_s) {
    asleepUntil_s.store(static_cast<std::uint32_t>(deadline_s + 1), std::memory_order_relaxed);
}
inline void awake() {
    asleepUntil_s.store(0, std::memory_order_relaxed);
    bump();
}

// sleepingUntil for a scope, awake at its end (every return of a wait).
class SleepScope {
  public:
    explicit SleepScope(std::uint64_t deadline_s) { sleepingUntil(deadline_s); }
    ~SleepScope() { awake(); }
    SleepScope(const SleepScope&) = delete;
    SleepScope& operator=(const SleepScope&) = delete;
};

}  // namespace progress
