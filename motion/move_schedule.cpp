#include "motion/move_schedule.h"

#include <cmath>

#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"

namespace {

constexpr std::uint64_t NanosPerMicro = 1000;

// Nominal length of a segment (ns): period per step of its longest axis.
std::uint64_t duration_ns(const MovePlan& plan, const MoveTargets& t) {
    return plan.period_us * NanosPerMicro * static_cast<std::uint64_t>(t.maxSteps);
}

// The interval of an axis of n steps in a segment of d_ns: truncated to
// whole microseconds, or with the fraction of a ns kept.
Nanos intervalOf(const MovePlan& plan, std::uint64_t d_ns, std::uint64_t n) {
    if (!plan.fine) return Nanos{d_ns / NanosPerMicro / n * NanosPerMicro, 0};
    const std::uint64_t rest = d_ns % n;
    const auto frac = static_cast<std::uint32_t>(
        std::floor(static_cast<double>(rest) / static_cast<double>(n) * SubNanos));
    return Nanos{d_ns / n, frac < SubNanos ? frac : SubNanos - 1};
}

}  // namespace

MovePlan movePlan(const MoveTargets* segments, int count) {
    const bool fast = rig().moveStepPeriod_us < FastPaceBelow_us;
    return MovePlan{segments, count, rig().moveStepPeriod_us, fast || rig().straightLines, fast};
}

double MoveWarp::phase_ns(double nominal_ns) const {
    const double since_ns = nominal_ns > fromNominal_ns ? nominal_ns - fromNominal_ns : 0;
    if (!ramp.on) return fromPhase_ns + since_ns;
    return fromPhase_ns + rampTime_s(ramp, since_ns / period_ns) * 1e9;
}

MoveWarp MoveWarp::restart(double heldNominal_ns, double resumed_ns) const {
    if (!ramp.on) return *this;
    MoveWarp w = *this;
    const double held = heldNominal_ns > fromNominal_ns ? heldNominal_ns - fromNominal_ns : 0;
    w.ramp = restartRamp(ramp, held / period_ns);
    w.fromNominal_ns = heldNominal_ns;
    w.fromPhase_ns = resumed_ns;
    return w;
}

MoveWarp moveWarp(const MovePlan& plan) {
    std::int64_t steps = 0;
    for (int i = 0; i < plan.count; ++i) steps += plan.segments[i].maxSteps;
    const RampSetting setting{rig().rampOn, rig().rampStartRate_steps_per_s,
                              rig().rampAcceleration_steps_per_s2};
    MoveWarp w;
    w.period_ns = static_cast<double>(plan.period_us * NanosPerMicro);
    w.ramp = planRamp(setting, steps, 1e6 / static_cast<double>(plan.period_us));
    return w;
}

double nominalOfStep_ns(const MovePlan& plan, Axis a, std::uint64_t k) {
    std::uint64_t offset_ns = 0;
    for (int i = 0; i < plan.count && k > 0; ++i) {
        const MoveTargets& t = plan.segments[i];
        const std::uint64_t d_ns = duration_ns(plan, t);
        const auto n = static_cast<std::uint64_t>(magnitude(t.delta[a]));
        if (k <= n)
            return static_cast<double>(offset_ns) + times(k, intervalOf(plan, d_ns, n)).value();
        k -= n;
        offset_ns += d_ns;
    }
    return 0;
}

Schedule planMoveSchedule(const MovePlan& plan, const MoveWarp& warp,
                          const std::uint64_t (&made)[AxisCount], const Nanos (&from)[AxisCount]) {
    Schedule s;
    planMoveSchedule(s, plan, warp, made, from);
    return s;
}

void planMoveSchedule(Schedule& s, const MovePlan& plan, const MoveWarp& warp,
                      const std::uint64_t (&made)[AxisCount], const Nanos (&from)[AxisCount]) {
    s.clear();
    s.pace = Pace::Clock;
    s.sharedPulse = plan.sharedPulse;
    for (int a = 0; a < AxisCount; ++a) {
        s.from[a] = from[a];
        LaneBuilder lane(s.lanes[a], from[a]);
        std::uint64_t skip = made[a];
        std::uint64_t offset_ns = 0;
        for (int i = 0; i < plan.count; ++i) {
            const MoveTargets& t = plan.segments[i];
            const std::uint64_t d_ns = duration_ns(plan, t);
            const auto n = static_cast<std::uint64_t>(magnitude(t.delta[a]));
            const int dir = t.delta[a] < 0 ? -1 : +1;
            const std::uint64_t m = skip < n ? skip : n;
            skip -= m;
            if (m < n) {
                const Nanos interval = intervalOf(plan, d_ns, n);
                // The first step left: k = m + 1, at offset + k * interval.
                const Nanos first = plus(Nanos{offset_ns, 0}, times(m + 1, interval));
                if (!warp.ramp.on && warp.fromNominal_ns == 0 && warp.fromPhase_ns == 0) {
                    lane.at(dir, first);
                    lane.every(n - m - 1, dir, interval);
                } else if (!warp.ramp.on) {
                    lane.at(dir, nanosOf(warp.phase_ns(first.value())));
                    lane.every(n - m - 1, dir, interval);
                } else {
                    const double s0 = (static_cast<double>(offset_ns) + times(m, interval).value() -
                                       warp.fromNominal_ns) /
                                      warp.period_ns;
                    rampedSteps(lane, n - m, dir, s0, interval.value() / warp.period_ns, warp.ramp,
                                warp.fromPhase_ns, 0);
                }
            }
            offset_ns += d_ns;
        }
    }
}

Schedule planMoveSchedule(const MovePlan& plan, const MoveWarp& warp) {
    const std::uint64_t none[AxisCount] = {};
    const Nanos zero[AxisCount] = {};
    return planMoveSchedule(plan, warp, none, zero);
}
