#include "actuators/drivers.h"

#include <cmath>

#include "actuators/live_position.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/progress.h"
#include "common/ramp.h"
#include "common/rig.h"
#include "hardware/hardware.h"

namespace {

constexpr std::int32_t PhaseCount = 4;

// A negative pause is passed on "unchanged" by the drivers' contract; a pause
// cannot be negative, so it means none.
std::uint32_t pauseOf(std::int32_t pause_us) {
    return pause_us > 0 ? static_cast<std::uint32_t>(pause_us) : 0u;
}

// Pin writes not yet handed to the seam. Every write a driver makes between
// two pauses goes out as one hw::writePins call, in the order made, just
// before the next pause, servo width or the driver's return: a tilt step's
// four coils change in one instant, and the direction and step pin of a
// winch with them. Inside a PinWriteBatch (a timed pass) the last writes of
// a driver stay pending to the next driver's first pause or the batch's end,
// so a winch's step pulse ends in the same call that starts the next one's.
// Each pin at most once per call: a pin written again flushes first.
constexpr std::size_t PendingMax = 16;
struct Pending {
    hw::PinLevel writes[PendingMax];
    std::size_t count = 0;
    int batches = 0;  // PinWriteBatch nesting
};
Pending pending;

void flushWrites() {
    if (pending.count == 0) return;
    hw::writePins(pending.writes, pending.count);
    pending.count = 0;
}

void put(int pin, int level) {
    bool repeated = pending.count == PendingMax;
    for (std::size_t i = 0; i < pending.count; ++i)
        repeated = repeated || pending.writes[i].pin == pin;
    if (repeated) flushWrites();
    pending.writes[pending.count++] = hw::PinLevel{pin, level};
}

// The end of a driver call: what it wrote goes out, unless a batch holds it.
void endOfDriver() {
    if (pending.batches == 0) flushWrites();
}

// Every pause first sends what is pending: the wait comes after the writes.
void pause(std::uint32_t pause_us) {
    flushWrites();
    hw::pause_us(pause_us);
}

// The level last written to each winch's direction pin (Low, High), -1
// before the first: a first write counts as a change.
int lastDirection[3] = {-1, -1, -1};

void winchSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int dirPin = a.pins[0];
    const int stepPin = a.pins[1];
    const int level = steps < 0 ? hw::High : hw::Low;
    put(dirPin, level);
    // A changed direction needs the driver's set-up time before the next step
    // pulse (0 in the default rig: no pause at all, none is traced).
    const bool reversed = level != lastDirection[a.index];
    lastDirection[a.index] = level;
    if (reversed && steps != 0 && rig().directionSetup_us > 0) {
        pause(rig().directionSetup_us);
    }
    const std::uint32_t pauseAfter = pauseOf(pause_us);
    for (std::int64_t i = magnitude(steps); i > 0; --i) {
        put(stepPin, hw::High);
        pause(rig().stepPulse_us);
        put(stepPin, hw::Low);
        if (pauseAfter > 0) pause(pauseAfter);
    }
    endOfDriver();
}

void tiltSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int dir = steps > 0 ? 1 : -1;
    const std::uint32_t pauseAfter = pauseOf(pause_us);
    for (std::int64_t i = magnitude(steps); i > 0; --i) {
        *a.phase = nextPhase(*a.phase, dir);
        const int energised = CoilOfPhase[*a.phase];
        for (int coil = 0; coil < PhaseCount; ++coil) {
            put(a.pins[coil], coil == energised ? hw::High : hw::Low);
        }
        if (pauseAfter > 0) pause(pauseAfter);
    }
    endOfDriver();
}

}  // namespace

std::int32_t nextPhase(std::int32_t phase, int dir) {
    phase += dir > 0 ? 1 : -1;
    if (phase > PhaseCount - 1) phase = 0;
    if (phase < 0) phase = PhaseCount - 1;
    return phase;
}

void motor(Axis axis, std::int32_t steps, std::int32_t pause_us) {
    const AxisRow& a = Axes[axis];
    if (a.kind == AxisKind::Winch) {
        winchSteps(a, steps, pause_us);
    } else if (a.kind == AxisKind::Tilt) {
        tiltSteps(a, steps, pause_us);
    } else {
        return;
    }
    noteLivePosition(axis);
    progress::bump();  // the watchdog's sign of life: no system call
}

void moveServo(Axis axis, std::int32_t delta_deg) {
    const AxisRow& a = Axes[axis];
    std::int32_t& angle = *a.angle;
    const bool up = delta_deg > 0 && angle <= rig().servoMax_deg - 1;
    const bool down = delta_deg < 0 && angle >= rig().servoMin_deg + 1;
    if (!up && !down) return;
    angle = addSaturated(angle, delta_deg);
    flushWrites();
    hw::setServoWidth(a.servoLine, servoPulseWidth_us(angle, a.servoOffset_deg));
    noteLivePosition(axis);
    progress::bump();
}

void stepAxis(Axis axis, int dir, std::int32_t pause_us) {
    if (Axes[axis].kind == AxisKind::Servo) {
        moveServo(axis, dir);
    } else {
        motor(axis, dir, pause_us);
    }
}

Outcome stepRepeatedly(Axis axis, int dir, std::int64_t count, std::int32_t stepPause_us,
                       std::int32_t restPause_us, std::int64_t& done) {
    const std::uint32_t rest = pauseOf(restPause_us);
    // With the ramp on, a run faster than its start rate waits after each
    // step for the rest of the ramp's interval to the next one: the plain
    // pace (pulse, pause, rest) is the top rate.
    const std::uint32_t pulse = Axes[axis].kind == AxisKind::Winch ? rig().stepPulse_us : 0u;
    const double plain_us = static_cast<double>(pulse) + pauseOf(stepPause_us) + rest;
    Ramp ramp = planRamp(RampSetting{rig().rampOn, rig().rampStartRate_steps_per_s,
                                     rig().rampAcceleration_steps_per_s2},
                         count, plain_us > 0 ? 1e6 / plain_us : 0.0);
    std::int64_t rampFrom = 0;  // steps made when the ramp in effect began
    done = 0;
    for (std::int64_t i = count; i > 0; --i) {
        // A hold waits here, between two steps; a resume goes on from here.
        // The axis stood still while held: with the ramp on, the i steps
        // left start again from the start rate, as a jog of i steps would.
        if (hw::holdRequested()) {
            hw::waitWhileHeld();
            if (ramp.on) {
                ramp = restartRamp(ramp, static_cast<double>(done - rampFrom));
                rampFrom = done;
            }
        }
        if (hw::commandCutShort()) return Outcome::Stopped;
        motor(axis, dir, stepPause_us);
        ++done;
        std::uint32_t extra = 0;
        if (ramp.on && i > 1) {
            const double k = static_cast<double>(done - rampFrom);
            const double interval_us = (rampTime_s(ramp, k + 1) - rampTime_s(ramp, k)) * 1e6;
            if (interval_us > plain_us) {
                extra = static_cast<std::uint32_t>(std::llround(interval_us - plain_us));
            }
        }
        pause(rest + extra);
    }
    return Outcome::Done;
}

void holdServo(Axis axis) {
    const AxisRow& a = Axes[axis];
    flushWrites();
    hw::setServoWidth(a.servoLine, servoPulseWidth_us(*a.angle, a.servoOffset_deg));
}

double axisPosition(Axis axis) {
    const AxisRow& a = Axes[axis];
    return a.kind == AxisKind::Servo ? static_cast<double>(*a.angle) : *a.position;
}

void setAxisPosition(Axis axis, double value) {
    const AxisRow& a = Axes[axis];
    if (a.position != nullptr) *a.position = value;
}

PinWriteBatch::PinWriteBatch() {
    ++pending.batches;
}

PinWriteBatch::~PinWriteBatch() {
    if (--pending.batches == 0) flushWrites();
}
