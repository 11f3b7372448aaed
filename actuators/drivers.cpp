#include "actuators/drivers.h"

#include "actuators/live_position.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"
#include "hardware/hardware.h"

namespace {

constexpr std::int32_t PhaseCount = 4;

// A negative pause is passed on "unchanged" by the drivers' contract; a pause
// cannot be negative, so it means none.
std::uint32_t pauseOf(std::int32_t pause_us) {
    return pause_us > 0 ? static_cast<std::uint32_t>(pause_us) : 0u;
}

// The level last written to each winch's direction pin (Low, High), -1
// before the first: a first write counts as a change.
int lastDirection[3] = {-1, -1, -1};

void winchSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int dirPin = a.pins[0];
    const int stepPin = a.pins[1];
    const int level = steps < 0 ? hw::High : hw::Low;
    hw::writePin(dirPin, level);
    // A changed direction needs the driver's set-up time before the next step
    // pulse (0 in the default rig: no pause at all, none is traced).
    const bool reversed = level != lastDirection[a.index];
    lastDirection[a.index] = level;
    if (reversed && steps != 0 && rig().directionSetup_us > 0) {
        hw::pause_us(rig().directionSetup_us);
    }
    const std::uint32_t pause = pauseOf(pause_us);
    for (std::int64_t i = magnitude(steps); i > 0; --i) {
        hw::writePin(stepPin, hw::High);
        hw::pause_us(rig().stepPulse_us);
        hw::writePin(stepPin, hw::Low);
        hw::pause_us(pause);
    }
}

void tiltSteps(const AxisRow& a, std::int32_t steps, std::int32_t pause_us) {
    *a.position += static_cast<double>(steps);
    const int dir = steps > 0 ? 1 : -1;
    const std::uint32_t pause = pauseOf(pause_us);
    for (std::int64_t i = magnitude(steps); i > 0; --i) {
        *a.phase = nextPhase(*a.phase, dir);
        const int energised = CoilOfPhase[*a.phase];
        for (int coil = 0; coil < PhaseCount; ++coil) {
            hw::writePin(a.pins[coil], coil == energised ? hw::High : hw::Low);
        }
        hw::pause_us(pause);
    }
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
}

void moveServo(Axis axis, std::int32_t delta_deg) {
    const AxisRow& a = Axes[axis];
    std::int32_t& angle = *a.angle;
    const bool up = delta_deg > 0 && angle <= rig().servoMax_deg - 1;
    const bool down = delta_deg < 0 && angle >= rig().servoMin_deg + 1;
    if (!up && !down) return;
    angle = addSaturated(angle, delta_deg);
    hw::setServoWidth(a.servoLine, servoPulseWidth_us(angle, a.servoOffset_deg));
    noteLivePosition(axis);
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
    done = 0;
    for (std::int64_t i = count; i > 0; --i) {
        if (hw::immediateStop() != 0) return Outcome::Stopped;
        motor(axis, dir, stepPause_us);
        ++done;
        hw::pause_us(rest);
    }
    return Outcome::Done;
}

void holdServo(Axis axis) {
    const AxisRow& a = Axes[axis];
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
