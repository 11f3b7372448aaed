#include <cstdint>
#include <limits>

#include "actuators/actuators.h"
#include "actuators/hardware.h"
#include "controller/machine.h"

namespace {

constexpr std::int64_t PulseScale = 1000;   // numerator of the width rule
constexpr std::int64_t PulseDivisor = 90;   // degrees per 1000 us of width
constexpr std::int64_t PulseBase_us = 500;  // width at angle + offset == 0
constexpr std::int32_t PhaseCount = 4;

std::int32_t saturate32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

// |steps| without overflow for INT32_MIN.
std::int64_t stepCount(std::int32_t steps) {
    return steps < 0 ? -std::int64_t{steps} : std::int64_t{steps};
}

// A negative pause is passed on "unchanged" by the drivers' contract; a sleep
// cannot be negative, so it means no pause.
std::uint32_t pauseOf(std::int32_t pause_us) {
    return pause_us > 0 ? static_cast<std::uint32_t>(pause_us) : 0u;
}

void winchSteps(double& length, int dirPin, int stepPin, std::int32_t steps,
                std::int32_t pause_us) {
    length += static_cast<double>(steps);
    hw::digitalWrite(dirPin, steps < 0 ? PinHigh : PinLow);
    const std::uint32_t pause = pauseOf(pause_us);
    for (std::int64_t i = stepCount(steps); i > 0; --i) {
        hw::digitalWrite(stepPin, PinHigh);
        hw::usleep(WinchStepPulse_us);
        hw::digitalWrite(stepPin, PinLow);
        hw::usleep(pause);
    }
}

void tiltSteps(double& angle, std::int32_t& phase, const int (&coilPins)[4], std::int32_t steps,
               std::int32_t pause_us) {
    angle += static_cast<double>(steps);
    const int dir = steps > 0 ? 1 : -1;
    const std::uint32_t pause = pauseOf(pause_us);
    for (std::int64_t i = stepCount(steps); i > 0; --i) {
        phase = nextPhase(phase, dir);
        const int energised = CoilOfPhase[phase];
        for (int coil = 0; coil < PhaseCount; ++coil) {
            hw::digitalWrite(coilPins[coil], coil == energised ? PinHigh : PinLow);
        }
        hw::usleep(pause);
    }
}

void servoMove(std::int32_t& angle, int gpio, std::int32_t offset_deg, std::int32_t delta_deg) {
    const bool up = delta_deg > 0 && angle <= ServoMax_deg - 1;
    const bool down = delta_deg < 0 && angle >= ServoMin_deg + 1;
    if (!up && !down) return;
    angle = saturate32(std::int64_t{angle} + delta_deg);
    hw::gpioServo(gpio, servoPulseWidth_us(angle, offset_deg));
}

}  // namespace

std::int32_t servoPulseWidth_us(std::int32_t angle_deg, std::int32_t offset_deg) {
    // C++ integer division truncates toward zero, as the rule requires.
    return saturate32((std::int64_t{angle_deg} + offset_deg) * PulseScale / PulseDivisor +
                      PulseBase_us);
}

std::int32_t nextPhase(std::int32_t phase, int dir) {
    phase += dir > 0 ? 1 : -1;
    if (phase > PhaseCount - 1) phase = 0;
    if (phase < 0) phase = PhaseCount - 1;
    return phase;
}

void motor1(std::int32_t steps, std::int32_t pause_us) {
    winchSteps(length1, Winch1DirPin, Winch1StepPin, steps, pause_us);
}
void motor2(std::int32_t steps, std::int32_t pause_us) {
    winchSteps(length2, Winch2DirPin, Winch2StepPin, steps, pause_us);
}
void motor3(std::int32_t steps, std::int32_t pause_us) {
    winchSteps(length3, Winch3DirPin, Winch3StepPin, steps, pause_us);
}
void motorP1(std::int32_t steps, std::int32_t pause_us) {
    tiltSteps(AngleP1, MotorP1Step, P1CoilPins, steps, pause_us);
}
void motorP2(std::int32_t steps, std::int32_t pause_us) {
    tiltSteps(AngleP2, MotorP2Step, P2CoilPins, steps, pause_us);
}

void moveServo3(std::int32_t delta_deg) {
    servoMove(Servo3, Servo3Gpio, Servo3Offset_deg, delta_deg);
}
void moveServo4(std::int32_t delta_deg) {
    servoMove(Servo4, Servo4Gpio, Servo4Offset_deg, delta_deg);
}
void moveServo5(std::int32_t delta_deg) {
    servoMove(Servo5, Servo5Gpio, Servo5Offset_deg, delta_deg);
}
