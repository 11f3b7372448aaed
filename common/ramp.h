// The acceleration ramp of a stepping run (docs/step-timing.md, "Ramps"): a
// trapezoid of speed over the steps of the run's fastest axis. It starts at
// startRate, speeds up at acceleration to the top rate (the run's own pace:
// 2000 steps/s for a move's longest axis), holds it, and slows down the same
// way to arrive at startRate again; a run too short to reach the top rate
// speeds up to its middle and straight down again. Pure: everything is fixed
// before the first step, and each reading costs one square root.
//
// Positions are in steps of the fastest axis from the start of the run
// (continuous: a move's other axes step at fractions of them), times in
// seconds from the start.
#pragma once

#include <cstdint>

struct RampSetting {
    bool on;
    double startRate_steps_per_s;
    double acceleration_steps_per_s2;
};

struct Ramp {
    bool on = false;       // false: the run keeps its top rate from the first step
    double steps = 0;      // length of the run
    double v0 = 0;         // start and end rate (steps/s)
    double vTop = 0;       // the rate it reaches: the top rate, or less on a short run
    double a = 0;          // acceleration (steps/s^2)
    double rampSteps = 0;  // steps spent speeding up (and as many slowing down)
    double ramp_s = 0;     // time spent speeding up
    double total_s = 0;    // time of the whole run
};

// The ramp of a run of steps at topRate. Off when the setting is off, the run
// is empty, or the start rate is at or above the top rate (nothing to ramp);
// an acceleration of 0 or less, or a start rate of 0 or less, is off too.
Ramp planRamp(const RampSetting& setting, std::int64_t steps, double topRate_steps_per_s);

// The ramp of what is left of run r from position s on, started again from
// its start rate: a run that stood still at s (held) and goes on from there.
// The same start rate, acceleration and top rate (the rate r reached, so a
// triangle's rest stays within it) over r.steps - s, which need not be whole.
// Off when r is off or nothing is left.
Ramp restartRamp(const Ramp& r, double s);

// Time at which the run reaches position s (clamped to 0..steps). For a ramp
// that is off: s / topRate is not known here, so callers keep their own
// schedule and ask only when on.
double rampTime_s(const Ramp& r, double s);

// Position reached at time t (the inverse of rampTime_s, clamped to 0..steps).
double rampPosition(const Ramp& r, double t_s);

// Speed at position s (steps/s).
double rampRate(const Ramp& r, double s);
