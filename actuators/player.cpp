#include "actuators/player.h"

#include "actuators/driver_state.h"
#include "actuators/drivers.h"
#include "actuators/live_position.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/progress.h"
#include "common/rig.h"

namespace {

// The most ops and pin writes one event makes: three winches (direction,
// set-up pause, pulse: four ops, three writes each), two tilt motors (four
// coils), three servos, with room to spare.
constexpr std::size_t OpsPerEventMax = 32;
constexpr std::size_t PinsPerEventMax = 32;
// Writes in one writePins call, as the drivers batch them (drivers.cpp).
constexpr std::uint32_t GroupMax = 16;
constexpr std::uint64_t NanosPerMicro = 1000;

// What an event does to the axis variables, applied when it is made.
struct Effect {
    std::uint8_t lanes;  // the axes that step
    std::uint8_t down;   // of those, the ones stepping in the negative direction
    std::uint8_t moved;  // of the servos, the ones whose guard let the step through
};

// The window: the actuators' own, filled by one playback at a time.
hw::Event events[WindowEvents];
Effect effects[WindowEvents];
hw::Op ops[WindowEvents * OpsPerEventMax];
hw::PinLevel pins[WindowEvents * PinsPerEventMax];
std::size_t windowBase = 0;  // index of the first event of the window in play

std::uint64_t toMicros(const Nanos& t) {
    return t.ns / NanosPerMicro + (t.ns % NanosPerMicro >= NanosPerMicro / 2 ? 1 : 0);
}

// The ops of the window as they are written: writes between two pauses
// (or a servo width, or the event's end) go out as one writePins call, a
// pin written again starts a new one, as the drivers' batch does.
struct Emitter {
    std::uint32_t op = 0;
    std::uint32_t pin = 0;
    std::uint32_t group = 0;  // first pin of the open call

    void close() {
        if (pin == group) return;
        ops[op++] = hw::Op{hw::OpKind::Pins, group, static_cast<std::int32_t>(pin - group)};
        group = pin;
    }
    void put(int p, int level) {
        bool repeated = pin - group == GroupMax;
        for (std::uint32_t k = group; k < pin; ++k) repeated = repeated || pins[k].pin == p;
        if (repeated) close();
        pins[pin++] = hw::PinLevel{p, level};
    }
    void pause(std::uint32_t us) {
        close();
        if (us > 0) ops[op++] = hw::Op{hw::OpKind::Pause, us, 0};
    }
    void servo(int line, std::int32_t width_us) {
        close();
        ops[op++] = hw::Op{hw::OpKind::Servo, static_cast<std::uint32_t>(line), width_us};
    }
};

std::uint8_t bit(int axis) {
    return static_cast<std::uint8_t>(1u << axis);
}

}  // namespace

static_assert(AxisCount <= hw::PlayLanes, "one lane per axis");

Playback::Playback(const Schedule& s, hw::PlayTiming* timing, bool endAtResume) {
    control_.beforeEvent = &Playback::beforeEvent;
    control_.context = this;
    control_.endAtResume = endAtResume;
    control_.timing = timing;
    control_.timed = s.pace == Pace::Clock;
    start(s);
}

Playback::Playback(const Schedule& s, hw::PlayTiming* timing, HoldsBetweenPlays)
    : Playback(s, timing, false) {
    control_.holdsBetweenWindows = true;
}

void Playback::start(const Schedule& s) {
    schedule_ = &s;
    for (int a = 0; a < AxisCount; ++a) {
        walks_[a] = LaneWalk(s.lanes[a], s.from[a]);
        made_[a] = 0;
        const AxisRow& row = Axes[a];
        phase_[a] = row.phase != nullptr ? *row.phase : 0;
        angle_[a] = row.angle != nullptr ? *row.angle : 0;
        direction_[a] = row.kind == AxisKind::Winch ? driverstate::lastDirection(row.index) : 0;
    }
    filled_ = next_ = 0;
}

void Playback::replace(const Schedule& s) {
    start(s);
}

Played Playback::play() {
    for (;;) {
        if (next_ == filled_) fill();
        windowBase = next_;
        const hw::Window w{events + next_, filled_ - next_, ops, pins};
        const hw::PlayResult r = hw::playWindow(w, control_);
        next_ += r.made;
        if (r.end == hw::PlayEnd::Resumed) return Played::Resumed;
        if (r.end == hw::PlayEnd::Stopped) return Played::Stopped;
        if (filled_ == 0) return Played::Done;  // nothing was left to fill
    }
}

void Playback::fill() {
    filled_ = next_ = 0;
    if (schedule_->pace == Pace::Clock) {
        fillTimed();
    } else {
        fillPaced();
    }
}

namespace {

// One step of axis a in direction d into the emitter, as its driver writes
// it; driverPause_us follows a winch's pulse and a tilt step's coils (the
// drivers' pause argument), never a servo's. The expansion's own copy of
// the machine (phase, angle, direction) moves with it; the effect records
// what the step does to the axis variables when it is made.
void emitStep(Emitter& em, int a, int d, std::uint32_t driverPause_us, std::int32_t* phase,
              std::int32_t* angle, int* direction, Effect& f) {
    const AxisRow& row = Axes[a];
    f.lanes = static_cast<std::uint8_t>(f.lanes | bit(a));
    if (d < 0) f.down = static_cast<std::uint8_t>(f.down | bit(a));
    switch (row.kind) {
        case AxisKind::Winch: {
            const int level = driverstate::directionLevel(row, d);
            driverstate::directionPins(em, row, level, level != direction[a]);
            direction[a] = level;
            driverstate::pulsePins(em, row, driverPause_us);
            break;
        }
        case AxisKind::Tilt:
            phase[a] = nextPhase(phase[a], d);
            driverstate::coilPins(em, row, phase[a], driverPause_us);
            break;
        case AxisKind::Servo:
            if (!driverstate::servoStepGoes(angle[a], d)) break;
            angle[a] = addSaturated(angle[a], d);
            em.servo(row.servoLine, servoPulseWidth_us(angle[a], row.servoOffset_deg));
            f.moved = static_cast<std::uint8_t>(f.moved | bit(a));
            break;
    }
}

}  // namespace

void Playback::fillTimed() {
    Emitter em;
    const Schedule& s = *schedule_;
    while (filled_ < WindowEvents) {
        // The next microsecond any axis steps at: every axis due then steps
        // in this event, in axis order.
        std::uint64_t next_us = UINT64_MAX;
        std::uint64_t shortest_ns = UINT64_MAX;
        for (int a = 0; a < AxisCount; ++a) {
            if (walks_[a].done()) continue;
            const std::uint64_t at_us = toMicros(walks_[a].nextTime());
            if (at_us < next_us) next_us = at_us;
            const std::uint64_t interval_ns = walks_[a].interval().ns;
            if (interval_ns < shortest_ns) shortest_ns = interval_ns;
        }
        if (next_us == UINT64_MAX) break;
        std::uint8_t due = 0;
        for (int a = 0; a < AxisCount; ++a) {
            if (!walks_[a].done() && toMicros(walks_[a].nextTime()) == next_us) {
                due = static_cast<std::uint8_t>(due | bit(a));
            }
        }
        hw::Event& e = events[filled_];
        Effect& f = effects[filled_];
        f = Effect{0, 0, 0};
        e.time = hw::EventTime::Slot;
        e.at_ns = next_us * NanosPerMicro;
        e.firstOp = em.op;
        e.lanes = due;
        // The late bound: a quarter of the shortest interval of the axes
        // still stepping, at least the jitter floor.
        std::uint64_t bound_us = shortest_ns / NanosPerMicro / LatePassDivisor;
        if (bound_us < LateFloor_us) bound_us = LateFloor_us;
        e.lateBound_us = bound_us > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bound_us);
        int first = 0;
        if (s.sharedPulse) {
            // The winches due share one pulse: every direction, the set-up
            // time if one reverses, every step pin HIGH, the pulse, every
            // step pin LOW.
            bool reversed = false;
            bool any = false;
            for (int a = 0; a < AxisCount && Axes[a].kind == AxisKind::Winch; ++a) {
                first = a + 1;
                if ((due & bit(a)) == 0) continue;
                any = true;
                const int d = walks_[a].dir();
                const int level = driverstate::directionLevel(Axes[a], d);
                em.put(Axes[a].pins[0], level);
                reversed = reversed || level != direction_[a];
                direction_[a] = level;
                f.lanes = static_cast<std::uint8_t>(f.lanes | bit(a));
                if (d < 0) f.down = static_cast<std::uint8_t>(f.down | bit(a));
            }
            if (any) {
                if (reversed && rig().directionSetup_us > 0) em.pause(rig().directionSetup_us);
                for (int a = 0; a < first; ++a) {
                    if ((due & bit(a)) != 0) em.put(Axes[a].pins[1], hw::High);
                }
                em.pause(rig().stepPulse_us);
                for (int a = 0; a < first; ++a) {
                    if ((due & bit(a)) != 0) em.put(Axes[a].pins[1], hw::Low);
                }
            }
            for (int a = 0; a < first; ++a) {
                if ((due & bit(a)) != 0) walks_[a].step();
            }
        }
        for (int a = first; a < AxisCount; ++a) {
            if ((due & bit(a)) == 0) continue;
            emitStep(em, a, walks_[a].dir(), 0, phase_, angle_, direction_, f);
            walks_[a].step();
        }
        em.close();
        e.opCount = static_cast<std::uint16_t>(em.op - e.firstOp);
        ++filled_;
    }
}

void Playback::fillPaced() {
    Emitter em;
    const Schedule& s = *schedule_;
    const std::uint32_t driverPause = stepPauseOf(s.stepPause_us);
    const std::uint32_t rest = stepPauseOf(s.restPause_us);
    while (filled_ < WindowEvents) {
        // One axis after the other, each to its last step.
        int a = 0;
        while (a < AxisCount && walks_[a].done()) ++a;
        if (a == AxisCount) break;
        const auto axis = static_cast<Axis>(a);
        const std::uint32_t plain_us = pacedStep_us(axis, s.stepPause_us, s.restPause_us);
        hw::Event& e = events[filled_];
        Effect& f = effects[filled_];
        f = Effect{0, 0, 0};
        e.time = hw::EventTime::Paced;
        e.at_ns = 0;
        e.firstOp = em.op;
        e.lanes = bit(a);
        e.lateBound_us = 0;
        emitStep(em, a, walks_[a].dir(), driverPause, phase_, angle_, direction_, f);
        const Nanos at = walks_[a].nextTime();
        walks_[a].step();
        // The rest, longer by what the interval to the next step adds to
        // the plain pace (a ramp's slow steps); none added after the last.
        std::uint32_t extra_us = 0;
        if (!walks_[a].done()) {
            const Nanos then = walks_[a].nextTime();
            const std::uint64_t interval_us = toMicros(then) - toMicros(at);
            if (interval_us > plain_us)
                extra_us = static_cast<std::uint32_t>(interval_us - plain_us);
        }
        em.pause(rest + extra_us);
        em.close();
        e.opCount = static_cast<std::uint16_t>(em.op - e.firstOp);
        ++filled_;
    }
}

void Playback::beforeEvent(std::size_t index, void* context) {
    auto* p = static_cast<Playback*>(context);
    const Effect& f = effects[windowBase + index];
    for (int a = 0; a < AxisCount; ++a) {
        if ((f.lanes & bit(a)) == 0) continue;
        const AxisRow& row = Axes[a];
        const int d = (f.down & bit(a)) != 0 ? -1 : +1;
        switch (row.kind) {
            case AxisKind::Winch:
                *row.position += d;
                driverstate::lastDirection(row.index) = driverstate::directionLevel(row, d);
                break;
            case AxisKind::Tilt:
                *row.position += d;
                *row.phase = nextPhase(*row.phase, d);
                break;
            case AxisKind::Servo:
                if ((f.moved & bit(a)) != 0) *row.angle = addSaturated(*row.angle, d);
                break;
        }
        ++p->made_[a];
    }
    noteLivePositions(f.lanes);
    progress::bump();  // the watchdog's sign of life: no system call
}
