// The clock of a move's timed phase, and what it records when the machine
// holds the phase up.
//
// Every axis's step slots are times on one phase clock: move-clock
// microseconds since the phase started, less every shift. A shift moves the
// clock on for all axes together: each slot still to come lies that much
// later in real time, the axes keep their proportions and still arrive
// together, and the move ends later by the sum of the shifts. The timed
// phase shifts when a pass comes late (move.cpp); a hold that freezes a move
// shifts by the time it held.
#pragma once

#include <cstdint>

struct PhaseClock {
    std::uint64_t start_us = 0;    // move-clock reading when the phase started
    std::uint64_t shifted_us = 0;  // sum of every shift so far

    // Phase time of a move-clock reading taken at or after the last shift.
    std::uint64_t elapsed(std::uint64_t now_us) const { return now_us - start_us - shifted_us; }
    // Move-clock time of the phase time slot_us.
    std::uint64_t at(std::uint64_t slot_us) const { return start_us + shifted_us + slot_us; }
    void shift(std::uint64_t by_us) { shifted_us += by_us; }
};

// Passes of a timed phase that came later than the move's late bound and
// shifted its clock (move.cpp says which bound).
struct LatePasses {
    std::uint64_t count = 0;       // late passes
    std::uint64_t total_us = 0;    // sum of their delays: how much later the move ended
    std::uint64_t longest_us = 0;  // the longest of them

    void note(std::uint64_t late_us) {
        ++count;
        total_us += late_us;
        if (late_us > longest_us) longest_us = late_us;
    }
};

// The first LateShiftsKept shifts of the last move, where and by how much,
// so a measurement can rebuild the shifted schedule of every step.
constexpr int LateShiftsKept = 1024;
struct LateShift {
    std::uint64_t slot_us;  // phase time the late pass was due at (after earlier shifts)
    std::uint64_t by_us;    // how late it came: the shift
};

struct MoveTiming {
    LatePasses late;
    LateShift shifts[LateShiftsKept];  // the first min(late.count, LateShiftsKept) are valid
};
