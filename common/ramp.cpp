#include "common/ramp.h"

#include <cmath>

namespace {

// Time to cover d steps from rate v0 at acceleration a.
double accelerating_s(const Ramp& r, double d) {
    return (std::sqrt(r.v0 * r.v0 + 2.0 * r.a * d) - r.v0) / r.a;
}

// Steps covered in t seconds from rate v0 at acceleration a.
double acceleratingSteps(const Ramp& r, double t) {
    return r.v0 * t + 0.5 * r.a * t * t;
}

double clamp(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The trapezoid (or triangle) of a run of steps (steps > 0) from v0 at a
// towards topRate, v0 < topRate.
Ramp plan(double steps, double v0, double a, double topRate) {
    Ramp r;
    r.on = true;
    r.steps = steps;
    r.v0 = v0;
    r.a = a;
    const double toTop = (topRate * topRate - r.v0 * r.v0) / (2.0 * r.a);
    if (2.0 * toTop <= r.steps) {
        r.rampSteps = toTop;
        r.vTop = topRate;
    } else {
        // A triangle: up to the middle, straight down again.
        r.rampSteps = r.steps / 2.0;
        r.vTop = std::sqrt(r.v0 * r.v0 + 2.0 * r.a * r.rampSteps);
    }
    r.ramp_s = (r.vTop - r.v0) / r.a;
    r.total_s = 2.0 * r.ramp_s + (r.steps - 2.0 * r.rampSteps) / r.vTop;
    return r;
}

}  // namespace

Ramp planRamp(const RampSetting& setting, std::int64_t steps, double topRate_steps_per_s) {
    if (!setting.on || steps <= 0 || !(setting.acceleration_steps_per_s2 > 0) ||
        !(setting.startRate_steps_per_s > 0) ||
        !(setting.startRate_steps_per_s < topRate_steps_per_s)) {
        return Ramp{};
    }
    return plan(static_cast<double>(steps), setting.startRate_steps_per_s,
                setting.acceleration_steps_per_s2, topRate_steps_per_s);
}

Ramp restartRamp(const Ramp& r, double s) {
    // A triangle's rest is shorter still, so never reaches more than the
    // triangle's peak: the rate r reached caps the rest in either case.
    if (!r.on || !(s < r.steps)) return Ramp{};
    return plan(r.steps - (s > 0 ? s : 0.0), r.v0, r.a, r.vTop);
}

double rampTime_s(const Ramp& r, double s) {
    s = clamp(s, 0.0, r.steps);
    if (s <= r.rampSteps) return accelerating_s(r, s);
    if (s <= r.steps - r.rampSteps) return r.ramp_s + (s - r.rampSteps) / r.vTop;
    return r.total_s - accelerating_s(r, r.steps - s);
}

double rampPosition(const Ramp& r, double t_s) {
    t_s = clamp(t_s, 0.0, r.total_s);
    if (t_s <= r.ramp_s) return clamp(acceleratingSteps(r, t_s), 0.0, r.steps);
    if (t_s <= r.total_s - r.ramp_s) {
        return clamp(r.rampSteps + (t_s - r.ramp_s) * r.vTop, 0.0, r.steps);
    }
    return clamp(r.steps - acceleratingSteps(r, r.total_s - t_s), 0.0, r.steps);
}

double rampRate(const Ramp& r, double s) {
    s = clamp(s, 0.0, r.steps);
    const double fromEnd = s < r.steps - s ? s : r.steps - s;
    if (fromEnd >= r.rampSteps) return r.vTop;
    return std::sqrt(r.v0 * r.v0 + 2.0 * r.a * fromEnd);
}
