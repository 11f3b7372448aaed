#include "actuators/live_position.h"

#include <atomic>
#include <cstdint>

#include "actuators/drivers.h"

namespace {

// Whole steps and whole degrees, as every position variable holds them, kept
// as 64-bit integers in two 32-bit halves: a cable of 400 m at 10000 steps
// per mm is 4e9 steps, past 32 bits, and plain lock-free stores of 32 bits
// exist on every target, 32-bit ARM included. The sequence counter makes the
// two halves (and the eight axes) one consistent copy. It wraps after 2^31
// notes, which only a reader that slept through exactly that many could
// mistake.
std::atomic<std::uint32_t> sequence{0};
std::atomic<std::uint32_t> low[AxisCount];
std::atomic<std::uint32_t> high[AxisCount];
std::uint32_t notes = 0;  // the writer's own count
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "stored in the timed phase");

// A double holding a whole number, clamped to what a double still holds
// exactly (2^53: a position far beyond any drum is still shown, at the end of
// that range).
std::int64_t whole(double v) {
    constexpr double Limit = 9007199254740992.0;
    if (!(v < Limit)) return static_cast<std::int64_t>(Limit);
    if (!(v > -Limit)) return -static_cast<std::int64_t>(Limit);
    return static_cast<std::int64_t>(v);
}

void store(int axis) {
    const auto bits = static_cast<std::uint64_t>(whole(axisPosition(static_cast<Axis>(axis))));
    low[axis].store(static_cast<std::uint32_t>(bits), std::memory_order_relaxed);
    high[axis].store(static_cast<std::uint32_t>(bits >> 32), std::memory_order_relaxed);
}

void begin() {
    sequence.store(2u * notes + 1u, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void end() {
    ++notes;
    sequence.store(2u * notes, std::memory_order_release);
}

}  // namespace

void noteLivePosition(Axis axis) {
    begin();
    store(axis);
    end();
}

void noteLivePositions(unsigned axes) {
    begin();
    for (int a = 0; a < AxisCount; ++a) {
        if ((axes & (1u << a)) != 0) store(a);
    }
    end();
}

void noteAllLivePositions() {
    noteLivePositions((1u << AxisCount) - 1u);
}

bool readLivePositions(LivePositions& out) {
    constexpr int Tries = 100;
    for (int i = 0; i < Tries; ++i) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        for (int a = 0; a < AxisCount; ++a) {
            const std::uint64_t bits = std::uint64_t{high[a].load(std::memory_order_relaxed)}
                                           << 32 |
                                       low[a].load(std::memory_order_relaxed);
            out.position[a] = static_cast<double>(static_cast<std::int64_t>(bits));
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            out.steps = before / 2;
            return true;
        }
    }
    return false;
}
