#include "actuators/drivers.h"

#include <array>
#include <cmath>

#include "actuators/driver_state.h"
#include "actuators/live_position.h"
#include "actuators/player.h"
#include "actuators/schedule.h"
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

void queueWrite(int pin, int level) {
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
void pauseAfterWrites(std::uint32_t pause_us) {
    flushWrites();
    hw::pause_us(pause_us);
}

// The level last written to each winch's direction pin (Low, High), -1
// before the first: a first write counts as a change.
std::array<int, CableCount> lastDirectionOf = [] {
    std::array<int, CableCount> levels{};
    levels.fill(-1);
    return levels;
}();

// The drivers' own sink of the shared pin rules (driver_state.h).
struct Direct {
    void put(int pin, int level) { queueWrite(pin, level); }
    void pause(std::uint32_t pause_us) { pauseAfterWrites(pause_us); }
};

void winchSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int level = driverstate::directionLevel(a, steps);
    int& lastDirection = driverstate::lastDirection(a.index);
    const bool reversed = level != lastDirection;
    lastDirection = level;
    Direct out;
    driverstate::directionPins(out, a, level, reversed && steps != 0);
    const std::uint32_t pauseAfter = pauseOf(pause_us);
    for (std::int64_t i = magnitude(steps); i > 0; --i) driverstate::pulsePins(out, a, pauseAfter);
    endOfDriver();
}

void tiltSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int dir = steps > 0 ? 1 : -1;
    const std::uint32_t pauseAfter = pauseOf(pause_us);
    Direct out;
    for (std::int64_t i = magnitude(steps); i > 0; --i) {
        *a.phase = nextPhase(*a.phase, dir);
        driverstate::coilPins(out, a, *a.phase, pauseAfter);
    }
    endOfDriver();
}

}  // namespace

int& driverstate::lastDirection(std::size_t winch) {
    return lastDirectionOf[winch];
}

std::int32_t nextPhase(std::int32_t phase, int dir) {
    phase += dir > 0 ? 1 : -1;
    if (phase > PhaseCount - 1) phase = 0;
    if (phase < 0) phase = PhaseCount - 1;
    return phase;
}

void stepMotor(Axis axis, std::int32_t steps, std::int32_t pause_us) {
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
    if (!driverstate::servoStepGoes(angle, delta_deg)) return;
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
        stepMotor(axis, dir, pause_us);
    }
}

Outcome stepRepeatedly(Axis axis, int dir, std::int64_t count, std::int32_t stepPause_us,
                       std::int32_t restPause_us, std::int64_t& done) {
    // With the ramp on, a run faster than its start rate waits after each
    // step for the rest of the ramp's interval to the next one: the plain
    // pace (pulse, pause, rest) is the top rate.
    const std::uint32_t plain_us = pacedStep_us(axis, stepPause_us, restPause_us);
    const std::uint64_t steps = count > 0 ? static_cast<std::uint64_t>(count) : 0u;
    Ramp ramp = planRamp(RampSetting{rig().rampOn, rig().rampStartRate_steps_per_s,
                                     rig().rampAcceleration_steps_per_s2},
                         count, plain_us > 0 ? 1e6 / plain_us : 0.0);
    // Kept from run to run: their room is allocated once.
    static Schedule plan;
    static Schedule rest;
    pacedSteps(plan, axis, dir, steps, stepPause_us, restPause_us, ramp);
    // A hold waits in the loop, between two steps. The axis stood still
    // while held: with the ramp on, the steps left start again from the
    // start rate, as a run of that many steps would.
    Playback playback(plan, nullptr, ramp.on);
    const Schedule* playing = &plan;
    std::uint64_t before = 0;  // steps made by the schedules before the one in play
    for (;;) {
        const Played played = playback.play();
        const std::uint64_t made = before + playback.made(axis);
        done = static_cast<std::int64_t>(made);
        if (played == Played::Done) return Outcome::Done;
        if (played == Played::Stopped) return Outcome::Stopped;
        ramp = restartRamp(ramp, static_cast<double>(playback.made(axis)));
        before = made;
        // The rest into the schedule not in play (the first one after the
        // first hold, either after a later one).
        Schedule& next = &rest == playing ? plan : rest;
        pacedSteps(next, axis, dir, steps - made, stepPause_us, restPause_us, ramp);
        playback.replace(next);
        playing = &next;
    }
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
