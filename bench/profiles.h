// Ramps and straight lines on the real clock: how closely the product's
// steps follow the planned speed profile, and how far its effector strays
// from the straight line (docs/step-timing.md, "The figures").
//
//   ramp      the densest and the diagonal move with the ramp on: each step
//             of each axis against the warp of its plain slot (common/ramp.h),
//             the step intervals against the planned ones, and the move's
//             duration against the profile's
//   straight  the move between two stored points of docs/example.rig at the
//             same height, with straight lines on (ramp off, and on): the
//             largest distance of the effector from the straight line, from
//             the cable lengths after every winch step, and the CPU the move
//             used; and the same move plain, for today's deviation
#pragma once

#include <cstdint>

#include "figures.h"

namespace bench {

struct ProfileAccum {
    std::vector<double> intervalError_us;  // |interval - planned interval|, every axis
    std::vector<double> slotError_us;      // step time - planned time
    double durationRatioSum = 0;           // real length / profile length, summed
    double deviationMax_mm = 0;            // largest path deviation of any move
    double cpu_ns = 0, wall_ns = 0;
    std::uint64_t moves = 0, late = 0, mismatches = 0;
};

enum Profile { RampDensest, RampDiagonal, StraightPlain, Straight, StraightRamp, ProfileCount };
extern const char* const ProfileLabels[ProfileCount];

// One move of each profile, added to acc.
void runProfiles(ProfileAccum (&acc)[ProfileCount], int size);

}  // namespace bench
