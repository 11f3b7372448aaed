// The schedule of a coordinated move (actuators/schedule.h), planned before
// the clock starts: every axis from where it stands to its target, all
// starting together and arriving together, with or without the ramp, in one
// segment or in a straight line's many.
//
// The move's plain ("nominal") time: each segment's longest axis steps every
// period, every other moving axis every (period * maxSteps) / |delta| (its
// interval), so all spread their steps over the segment's period * maxSteps;
// segment i begins where segment i - 1 ends. The warp takes nominal time to
// the phase time a step is made at: the identity without a ramp, the ramp's
// trapezoid of the longest axis otherwise (common/ramp.h), the same for
// every axis, so all keep their proportions. A hold re-plans the warp from
// where the move stood and the phase time it resumed at (restart).
//
// Pure: the controller, the tests and the tools link it alike.
#pragma once

#include <cstdint>

#include "actuators/schedule.h"
#include "common/ramp.h"
#include "motion/kinematics.h"

struct MovePlan {
    const MoveTargets* segments;  // the plans of the segments in order (one for a plain move)
    int count;
    std::uint64_t period_us;  // nominal time per step of each segment's longest axis
    // Intervals keep fractions of a ns; otherwise each axis's interval is
    // truncated to whole microseconds (the form of the default pace:
    // FastPaceBelow_us in common/config.h).
    bool fine;
    bool sharedPulse;  // the winches of one event share one pulse
};

// The plan of a move to the rig's pace: fine and shared pulses below
// FastPaceBelow_us, fine too for straight lines (whose tolerance counts on
// each axis being within a step of its proportional place).
MovePlan movePlan(const MoveTargets* segments, int count);

struct MoveWarp {
    Ramp ramp;             // off: the identity
    double period_ns = 0;  // nominal ns per step of the longest axis
    // The ramp begins at this nominal time (0, or where a hold stood), at
    // this phase time (0, or where the move resumed).
    double fromNominal_ns = 0;
    double fromPhase_ns = 0;

    // Phase time (ns) of nominal time nominal_ns.
    double phase_ns(double nominal_ns) const;
    // The warp after a hold at nominal time heldNominal_ns that resumes at
    // phase time resumed_ns: the ramp planned afresh over what is left, from
    // its start rate (restartRamp). Without a ramp, the same warp.
    MoveWarp restart(double heldNominal_ns, double resumed_ns) const;
};

// The warp of a plan: its ramp over the steps of all its segments' longest
// axes, at the rig's ramp setting and pace.
MoveWarp moveWarp(const MovePlan& plan);

// Nominal time (ns) of the k-th step (from 1) of axis a over the whole move;
// 0 for k = 0.
double nominalOfStep_ns(const MovePlan& plan, Axis a, std::uint64_t k);

// The schedule of what is left of the move after made[a] steps of each axis:
// every later step at the warp of its nominal time; each axis's first
// interval counts from from[a] (its last step's phase time, or 0).
Schedule planMoveSchedule(const MovePlan& plan, const MoveWarp& warp,
                          const std::uint64_t (&made)[AxisCount], const Nanos (&from)[AxisCount]);
// The whole move from its start.
Schedule planMoveSchedule(const MovePlan& plan, const MoveWarp& warp);
// The same into out (cleared first, its room kept).
void planMoveSchedule(Schedule& out, const MovePlan& plan, const MoveWarp& warp,
                      const std::uint64_t (&made)[AxisCount], const Nanos (&from)[AxisCount]);
