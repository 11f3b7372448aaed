#include "actuators/schedule.h"

#include <cmath>

#include "common/config.h"
#include "common/rig.h"

namespace {

// Beyond this an interval (ns) is not fitted with a change per step: its
// 1/SubNanos units would leave 64 bits. A step 19 hours after the one
// before is placed on its own instead.
constexpr double FitIntervalMax_ns = 70368744177664.0;  // 2^46

// interval + add (1/SubNanos ns), as a walk changes it after a step. An
// interval that would go below 0 wraps (unsigned, no undefined behaviour);
// the fit never makes one.
Nanos addTo(const Nanos& interval, std::int64_t add) {
    constexpr auto Sub = static_cast<std::int64_t>(SubNanos);
    std::int64_t whole = add / Sub;
    std::int64_t part = add % Sub;
    if (part < 0) {
        --whole;
        part += Sub;
    }
    std::uint32_t frac = interval.frac + static_cast<std::uint32_t>(part);
    std::uint64_t ns = interval.ns;
    if (frac >= SubNanos) {
        frac -= SubNanos;
        ++ns;
    }
    ns = whole >= 0 ? ns + static_cast<std::uint64_t>(whole)
                    : ns - static_cast<std::uint64_t>(-whole);
    return Nanos{ns, frac};
}

struct Fit {
    Nanos interval;
    std::int64_t add = 0;
    Nanos end;  // time of the last step of the candidate
};

// Whether n steps from last, at tau(k0 + 1 .. k0 + n), fit one segment:
// (interval, add) through the times of steps n/2 and n, then every step
// walked exactly as LaneWalk plays it and checked against its time.
bool tryFit(const Nanos& last, std::uint64_t k0, std::uint64_t n,
            double (*tau)(std::uint64_t, const void*), const void* context, Fit& out) {
    const double base = last.value();
    double interval = 0;
    double add = 0;
    if (n == 1) {
        interval = tau(k0 + 1, context) - base;
    } else {
        const auto j1 = static_cast<double>(n / 2);
        const auto j2 = static_cast<double>(n);
        const double d1 = tau(k0 + n / 2, context) - base;
        const double d2 = tau(k0 + n, context) - base;
        // j iv + add j (j - 1) / 2 = d_j at j1 and j2.
        const double a12 = j1 * (j1 - 1) / 2;
        const double a22 = j2 * (j2 - 1) / 2;
        const double det = j1 * a22 - a12 * j2;
        interval = (d1 * a22 - a12 * d2) / det;
        add = (j1 * d2 - j2 * d1) / det;
    }
    if (!(interval > 0) || !(interval < FitIntervalMax_ns)) return false;
    if (!(std::fabs(add) < FitIntervalMax_ns)) return false;
    Fit f;
    f.interval = nanosOf(interval);
    f.add = static_cast<std::int64_t>(std::llround(add * SubNanos));
    Nanos t = last;
    Nanos step = f.interval;
    for (std::uint64_t j = 1; j <= n; ++j) {
        if (step.ns == 0 && step.frac == 0) return false;
        if (!(static_cast<double>(step.ns) < FitIntervalMax_ns)) return false;
        t = plus(t, step);
        if (n > 1 && !(std::fabs(t.value() - tau(k0 + j, context)) <= ScheduleError_ns))
            return false;
        step = addTo(step, f.add);
    }
    f.end = t;
    out = f;
    return true;
}

}  // namespace

Nanos times(std::uint64_t count, const Nanos& interval) {
    // count / SubNanos * frac stays in 64 bits.
    const std::uint64_t low = count % SubNanos * interval.frac;
    return Nanos{interval.ns * count + count / SubNanos * interval.frac + low / SubNanos,
                 static_cast<std::uint32_t>(low % SubNanos)};
}

Nanos minus(const Nanos& a, const Nanos& b) {
    if (a.ns < b.ns || (a.ns == b.ns && a.frac < b.frac)) return Nanos{};
    if (a.frac >= b.frac) return Nanos{a.ns - b.ns, a.frac - b.frac};
    return Nanos{a.ns - b.ns - 1, a.frac + SubNanos - b.frac};
}

Nanos plus(const Nanos& a, const Nanos& b) {
    const std::uint32_t frac = a.frac + b.frac;
    return frac >= SubNanos ? Nanos{a.ns + b.ns + 1, frac - SubNanos} : Nanos{a.ns + b.ns, frac};
}

Nanos nanosOf(double t_ns) {
    constexpr double Latest_ns = 1.8e19;  // below 2^64
    if (!(t_ns > 0)) return Nanos{};
    if (!(t_ns < Latest_ns)) return Nanos{static_cast<std::uint64_t>(Latest_ns), 0};
    const double whole = std::floor(t_ns);
    auto ns = static_cast<std::uint64_t>(whole);
    auto frac = static_cast<std::uint64_t>(std::llround((t_ns - whole) * SubNanos));
    if (frac >= SubNanos) {
        frac -= SubNanos;
        ++ns;
    }
    return Nanos{ns, static_cast<std::uint32_t>(frac)};
}

LaneWalk::LaneWalk(const std::vector<StepSegment>& lane, const Nanos& from)
    : seg_(lane.data()), end_(lane.data() + lane.size()), last_(from) {
    enter();
}

void LaneWalk::enter() {
    while (seg_ != end_ && seg_->count == 0) ++seg_;
    if (seg_ == end_) {
        left_ = 0;
        return;
    }
    left_ = seg_->count;
    interval_ = seg_->interval;
}

Nanos LaneWalk::nextTime() const {
    return plus(last_, interval_);
}

void LaneWalk::step() {
    last_ = plus(last_, interval_);
    if (--left_ > 0) {
        interval_ = addTo(interval_, seg_->add);
    } else {
        ++seg_;
        enter();
    }
}

std::int64_t laneTravel(const std::vector<StepSegment>& lane) {
    std::int64_t travel = 0;
    for (const StepSegment& s : lane) {
        const auto n = static_cast<std::int64_t>(s.count);
        travel += s.dir < 0 ? -n : n;
    }
    return travel;
}

std::uint64_t laneSteps(const std::vector<StepSegment>& lane) {
    std::uint64_t steps = 0;
    for (const StepSegment& s : lane) steps += s.count;
    return steps;
}

void LaneBuilder::every(std::uint64_t count, int dir, const Nanos& interval) {
    if (count == 0) return;
    lane_.push_back(StepSegment{count, interval, 0, static_cast<std::int8_t>(dir < 0 ? -1 : 1)});
    last_ = plus(last_, times(count, interval));
}

void LaneBuilder::at(int dir, const Nanos& at) {
    lane_.push_back(
        StepSegment{1, minus(at, last_), 0, static_cast<std::int8_t>(dir < 0 ? -1 : 1)});
    last_ = plus(last_, lane_.back().interval);
}

void LaneBuilder::fit(std::uint64_t count, int dir, double (*tau)(std::uint64_t, const void*),
                      const void* context) {
    const auto d = static_cast<std::int8_t>(dir < 0 ? -1 : 1);
    std::uint64_t made = 0;
    while (made < count) {
        const std::uint64_t left = count - made;
        Fit best;
        std::uint64_t good = 1;
        if (!tryFit(last_, made, 1, tau, context, best)) {
            // An interval too long to fit a change to: the step on its own.
            at(dir, nanosOf(tau(made + 1, context)));
            ++made;
            continue;
        }
        // Gallop: 2, 4, 8 ... steps while they fit, then halve the gap.
        std::uint64_t bad = 0;
        for (std::uint64_t n = 2; bad == 0 && good<left; n = n> left / 2 ? left : 2 * n) {
            Fit f;
            if (tryFit(last_, made, n, tau, context, f)) {
                good = n;
                best = f;
            } else {
                bad = n;
            }
        }
        while (bad > good + 1) {
            const std::uint64_t mid = good + (bad - good) / 2;
            Fit f;
            if (tryFit(last_, made, mid, tau, context, f)) {
                good = mid;
                best = f;
            } else {
                bad = mid;
            }
        }
        lane_.push_back(StepSegment{good, best.interval, best.add, d});
        last_ = best.end;
        made += good;
    }
}

namespace {

struct RampTimes {
    double s0;
    double ds;
    const Ramp* r;
    double t0_ns;
    double offset_s;
};

double rampStepTime_ns(std::uint64_t k, const void* context) {
    const auto& c = *static_cast<const RampTimes*>(context);
    return c.t0_ns + (rampTime_s(*c.r, c.s0 + static_cast<double>(k) * c.ds) - c.offset_s) * 1e9;
}

// Steps 1 .. k of a run fitted to times, each shifted on by `from` steps.
struct Shifted {
    const RampTimes* ramp;
    std::uint64_t from;
};

double shiftedTime_ns(std::uint64_t k, const void* context) {
    const auto& c = *static_cast<const Shifted*>(context);
    return rampStepTime_ns(c.from + k, c.ramp);
}

}  // namespace

void rampedSteps(LaneBuilder& lane, std::uint64_t count, int dir, double s0, double ds,
                 const Ramp& r, double t0_ns, double offset_s) {
    if (count == 0) return;
    const RampTimes onRamp{s0, ds, &r, t0_ns, offset_s};
    // The cruise, where the time is linear in k, with a step to spare on
    // each side of the ramps' ends: steps first .. last.
    const double n = static_cast<double>(count);
    double first = ds > 0 ? std::ceil((r.rampSteps - s0) / ds) + 1 : n + 1;
    double last = ds > 0 ? std::floor((r.steps - r.rampSteps - s0) / ds) - 1 : 0;
    if (first < 1) first = 1;
    if (last > n) last = n;
    std::uint64_t made = 0;
    if (last >= first + 1 && r.vTop > 0) {
        const auto cruiseFirst = static_cast<std::uint64_t>(first);
        const auto cruiseLast = static_cast<std::uint64_t>(last);
        if (cruiseFirst > 1) {
            const Shifted up{&onRamp, 0};
            lane.fit(cruiseFirst - 1, dir, shiftedTime_ns, &up);
        }
        lane.at(dir, nanosOf(rampStepTime_ns(cruiseFirst, &onRamp)));
        lane.every(cruiseLast - cruiseFirst, dir, nanosOf(ds / r.vTop * 1e9));
        made = cruiseLast;
    }
    if (made < count) {
        const Shifted rest{&onRamp, made};
        lane.fit(count - made, dir, shiftedTime_ns, &rest);
    }
}

std::uint32_t stepPauseOf(std::int32_t pause_us) {
    return pause_us > 0 ? static_cast<std::uint32_t>(pause_us) : 0u;
}

std::uint32_t pacedStep_us(Axis axis, std::int32_t stepPause_us, std::int32_t restPause_us) {
    switch (Axes[axis].kind) {
        case AxisKind::Winch:
            return rig().stepPulse_us + stepPauseOf(stepPause_us) + stepPauseOf(restPause_us);
        case AxisKind::Tilt:
            return stepPauseOf(stepPause_us) + stepPauseOf(restPause_us);
        case AxisKind::Servo:
            break;
    }
    return stepPauseOf(restPause_us);
}

void Schedule::clear() {
    pace = Pace::Clock;
    sharedPulse = false;
    stepPause_us = 0;
    restPause_us = 0;
    for (auto& lane : lanes) lane.clear();
    for (Nanos& f : from) f = Nanos{};
}

Schedule pacedSteps(Axis axis, int dir, std::uint64_t count, std::int32_t stepPause_us,
                    std::int32_t restPause_us, const Ramp& r) {
    Schedule s;
    pacedSteps(s, axis, dir, count, stepPause_us, restPause_us, r);
    return s;
}

void pacedSteps(Schedule& s, Axis axis, int dir, std::uint64_t count, std::int32_t stepPause_us,
                std::int32_t restPause_us, const Ramp& r) {
    s.clear();
    s.pace = Pace::Pauses;
    s.stepPause_us = stepPause_us;
    s.restPause_us = restPause_us;
    LaneBuilder lane(s.lanes[axis]);
    if (r.on) {
        rampedSteps(lane, count, dir, 0, 1, r, 0, 0);
    } else {
        const std::uint64_t plain_ns =
            std::uint64_t{pacedStep_us(axis, stepPause_us, restPause_us)} * 1000u;
        lane.every(count, dir, Nanos{plain_ns, 0});
    }
}
