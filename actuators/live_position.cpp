#include "actuators/live_position.h"

#include <atomic>
#include <cstdint>

#include "actuators/drivers.h"

namespace {

// Whole steps and whole degrees, as every position variable holds them,
// kept as 32-bit integers: plain lock-free stores on every target, 32-bit
// ARM included. The counter wraps after 2^31 steps, which only a reader that
// slept through exactly that many could mistake.
std::atomic<std::uint32_t> sequence{0};
std::atomic<std::int32_t> positions[AxisCount];
std::uint32_t stepsNoted = 0;  // the writer's own count
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "stored in the timed phase");
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "stored in the timed phase");

// A double holding a whole number, clamped into 32 bits (a position far
// beyond any drum is still shown, at the end of the range).
std::int32_t whole(double v) {
    constexpr double Limit = 2147483647.0;
    if (!(v < Limit)) return INT32_MAX;
    if (!(v > -Limit)) return -INT32_MAX;
    return static_cast<std::int32_t>(v);
}

void store(Axis axis) {
    positions[axis].store(whole(axisPosition(axis)), std::memory_order_relaxed);
}

void begin() {
    sequence.store(2u * stepsNoted + 1u, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void end() {
    ++stepsNoted;
    sequence.store(2u * stepsNoted, std::memory_order_release);
}

}  // namespace

void noteLivePosition(Axis axis) {
    begin();
    store(axis);
    end();
}

void noteAllLivePositions() {
    begin();
    for (int a = 0; a < AxisCount; ++a) store(static_cast<Axis>(a));
    end();
}

bool readLivePositions(LivePositions& out) {
    constexpr int Tries = 100;
    for (int i = 0; i < Tries; ++i) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        for (int a = 0; a < AxisCount; ++a) {
            out.position[a] = static_cast<double>(positions[a].load(std::memory_order_relaxed));
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            out.steps = before / 2;
            return true;
        }
    }
    return false;
}
