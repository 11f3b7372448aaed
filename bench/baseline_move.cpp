#include "baseline_move.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "actuators/drivers.h"
#include "common/config.h"
#include "hardware/hardware.h"
#include "motion/move.h"
#include "motion/position.h"
#include "probe.h"

namespace baseline {

namespace {

constexpr std::int32_t StepPeriod_us = 500;
constexpr std::int32_t IdleAxisExtra_us = 1000;
constexpr std::uint64_t MicrosPerSecond = 1000000;
constexpr useconds_t StepPulse_us = 5;
constexpr std::int32_t TimedPause_us = 0;
constexpr std::int32_t WinchSettlePause_us = 500;
constexpr std::int32_t TiltSettlePause_us = 20000;
constexpr std::int32_t LastPhase = 3;

std::uint32_t moveClock() {
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::uint64_t us = static_cast<std::uint64_t>(now.tv_sec) * MicrosPerSecond +
                             static_cast<std::uint64_t>(now.tv_usec);
    const auto reading = static_cast<std::uint32_t>(us % MoveClockPeriod_us);
    bench::onMoveClock(reading);
    return reading;
}

std::int32_t absolute(std::int32_t v) {
    return v < 0 ? -v : v;
}

void winch(double& length, int dirPin, int stepPin, std::int32_t steps, std::int32_t usecs) {
    length += steps;
    hw::writePin(dirPin, steps < 0 ? hw::High : hw::Low);
    if (steps == 0) return;
    for (std::int32_t i = 0; i < absolute(steps); ++i) {
        hw::writePin(stepPin, hw::High);
        ::usleep(StepPulse_us);
        hw::writePin(stepPin, hw::Low);
        ::usleep(static_cast<useconds_t>(usecs));
    }
}

void tilt(double& angle, std::int32_t& phase, const int (&pins)[4], std::int32_t steps,
          std::int32_t usecs) {
    angle += steps;
    for (std::int32_t i = 0; i < absolute(steps); ++i) {
        if (steps > 0) {
            phase = phase + 1;
        } else {
            phase = phase - 1;
        }
        if (phase > LastPhase) phase = 0;
        if (phase < 0) phase = LastPhase;
        for (int coil = 0; coil < 4; ++coil) {
            hw::writePin(pins[coil], coil == CoilOfPhase[phase] ? hw::High : hw::Low);
        }
        ::usleep(static_cast<useconds_t>(usecs));
    }
}

void motor1(std::int32_t steps, std::int32_t usecs) {
    winch(length1, Winch1DirPin, Winch1StepPin, steps, usecs);
}
void motor2(std::int32_t steps, std::int32_t usecs) {
    winch(length2, Winch2DirPin, Winch2StepPin, steps, usecs);
}
void motor3(std::int32_t steps, std::int32_t usecs) {
    winch(length3, Winch3DirPin, Winch3StepPin, steps, usecs);
}
void motorP1(std::int32_t steps, std::int32_t usecs) {
    tilt(AngleP1, MotorP1Step, P1CoilPins, steps, usecs);
}
void motorP2(std::int32_t steps, std::int32_t usecs) {
    tilt(AngleP2, MotorP2Step, P2CoilPins, steps, usecs);
}

// The plan under the names a plain reading would give it.
struct Targets {
    double length1New, length2New, length3New, AngleP1New, AngleP2New;
    std::int32_t ServoNew3, ServoNew4, ServoNew5;
};

Targets targetsOf(const MoveTargets& t) {
    return Targets{t.target[Cable1],
                   t.target[Cable2],
                   t.target[Cable3],
                   t.target[TiltP1],
                   t.target[TiltP2],
                   static_cast<std::int32_t>(t.target[ServoS3]),
                   static_cast<std::int32_t>(t.target[ServoS4]),
                   static_cast<std::int32_t>(t.target[ServoS5])};
}

std::int32_t intervalOf(std::int32_t delta, std::int32_t maxSteps) {
    if (delta == 0) return StepPeriod_us * maxSteps + IdleAxisExtra_us;
    return StepPeriod_us * maxSteps / absolute(delta);
}

}  // namespace

std::int32_t MoveToCoordinates(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5) {
    const MoveTargets plan = computeMoveTargets(Pose{x, y, z, {s3, s4, s5}});
    const Targets t = targetsOf(plan);
    const auto maxSteps = static_cast<std::int32_t>(plan.maxSteps);

    // Timed phase.
    const std::uint32_t startTime = moveClock();
    std::uint32_t elapsed = 0;
    const std::int32_t interval1 =
        intervalOf(static_cast<std::int32_t>(t.length1New - length1), maxSteps);
    const std::int32_t interval2 =
        intervalOf(static_cast<std::int32_t>(t.length2New - length2), maxSteps);
    const std::int32_t interval3 =
        intervalOf(static_cast<std::int32_t>(t.length3New - length3), maxSteps);
    const std::int32_t intervalP1 =
        intervalOf(static_cast<std::int32_t>(t.AngleP1New - AngleP1), maxSteps);
    const std::int32_t intervalP2 =
        intervalOf(static_cast<std::int32_t>(t.AngleP2New - AngleP2), maxSteps);
    const std::int32_t intervalS3 = intervalOf(t.ServoNew3 - Servo3, maxSteps);
    const std::int32_t intervalS4 = intervalOf(t.ServoNew4 - Servo4, maxSteps);
    const std::int32_t intervalS5 = intervalOf(t.ServoNew5 - Servo5, maxSteps);
    std::uint32_t lastFire1 = 0, lastFire2 = 0, lastFire3 = 0, lastFireP1 = 0, lastFireP2 = 0;
    std::uint32_t lastFireS3 = 0, lastFireS4 = 0, lastFireS5 = 0;
    const auto moveDuration = static_cast<std::uint32_t>(StepPeriod_us * maxSteps);

    while (moveDuration > elapsed) {
        std::uint64_t now = moveClock();
        if (now < startTime) now += MoveClockPeriod_us;
        elapsed = static_cast<std::uint32_t>(now - startTime);

        if (elapsed - lastFire1 >= static_cast<std::uint32_t>(interval1)) {
            if (t.length1New > length1) motor1(1, TimedPause_us);
            if (t.length1New < length1) motor1(-1, TimedPause_us);
            lastFire1 += static_cast<std::uint32_t>(interval1);
        }
        if (elapsed - lastFire2 >= static_cast<std::uint32_t>(interval2)) {
            if (t.length2New > length2) motor2(1, TimedPause_us);
            if (t.length2New < length2) motor2(-1, TimedPause_us);
            lastFire2 += static_cast<std::uint32_t>(interval2);
        }
        if (elapsed - lastFire3 >= static_cast<std::uint32_t>(interval3)) {
            if (t.length3New > length3) motor3(1, TimedPause_us);
            if (t.length3New < length3) motor3(-1, TimedPause_us);
            lastFire3 += static_cast<std::uint32_t>(interval3);
        }
        if (elapsed - lastFireP1 >= static_cast<std::uint32_t>(intervalP1)) {
            if (t.AngleP1New > AngleP1) motorP1(1, TimedPause_us);
            if (t.AngleP1New < AngleP1) motorP1(-1, TimedPause_us);
            lastFireP1 += static_cast<std::uint32_t>(intervalP1);
        }
        if (elapsed - lastFireP2 >= static_cast<std::uint32_t>(intervalP2)) {
            if (t.AngleP2New > AngleP2) motorP2(1, TimedPause_us);
            if (t.AngleP2New < AngleP2) motorP2(-1, TimedPause_us);
            lastFireP2 += static_cast<std::uint32_t>(intervalP2);
        }
        if (elapsed - lastFireS3 >= static_cast<std::uint32_t>(intervalS3)) {
            if (t.ServoNew3 > Servo3) moveServo(ServoS3, 1);
            if (t.ServoNew3 < Servo3) moveServo(ServoS3, -1);
            lastFireS3 += static_cast<std::uint32_t>(intervalS3);
        }
        if (elapsed - lastFireS4 >= static_cast<std::uint32_t>(intervalS4)) {
            if (t.ServoNew4 > Servo4) moveServo(ServoS4, 1);
            if (t.ServoNew4 < Servo4) moveServo(ServoS4, -1);
            lastFireS4 += static_cast<std::uint32_t>(intervalS4);
        }
        if (elapsed - lastFireS5 >= static_cast<std::uint32_t>(intervalS5)) {
            if (t.ServoNew5 > Servo5) moveServo(ServoS5, 1);
            if (t.ServoNew5 < Servo5) moveServo(ServoS5, -1);
            lastFireS5 += static_cast<std::uint32_t>(intervalS5);
        }
    }

    // Settle phase.
    while (t.length1New > length1) {
        motor1(1, WinchSettlePause_us);
        std::printf("length1New=%lf, length1=%lf\n", t.length1New, length1);
    }
    while (t.length1New < length1) {
        motor1(-1, WinchSettlePause_us);
        std::printf("length1New=%lf, length1=%lf\n", t.length1New, length1);
    }
    while (t.length2New > length2) {
        motor2(1, WinchSettlePause_us);
        std::printf("length2New=%lf, length2=%lf\n", t.length2New, length2);
    }
    while (t.length2New < length2) {
        motor2(-1, WinchSettlePause_us);
        std::printf("length2New=%lf, length2=%lf\n", t.length2New, length2);
    }
    while (t.length3New > length3) {
        motor3(1, WinchSettlePause_us);
        std::printf("length3New=%lf, length3=%lf\n", t.length3New, length3);
    }
    while (t.length3New < length3) {
        motor3(-1, WinchSettlePause_us);
        std::printf("length3New=%lf, length3=%lf\n", t.length3New, length3);
    }
    while (t.AngleP1New > AngleP1) {
        motorP1(1, TiltSettlePause_us);
        std::printf("AngleP1New=%lf, AngleP1=%lf\n", t.AngleP1New, AngleP1);
    }
    while (t.AngleP1New < AngleP1) {
        motorP1(-1, TiltSettlePause_us);
        std::printf("AngleP1New=%lf, AngleP1=%lf\n", t.AngleP1New, AngleP1);
    }
    while (t.AngleP2New > AngleP2) {
        motorP2(1, TiltSettlePause_us);
        std::printf("AngleP2New=%lf, AngleP2=%lf\n", t.AngleP2New, AngleP2);
    }
    while (t.AngleP2New < AngleP2) {
        motorP2(-1, TiltSettlePause_us);
        std::printf("AngleP2New=%lf, AngleP2=%lf\n", t.AngleP2New, AngleP2);
    }
    while (t.ServoNew3 > Servo3) {
        moveServo(ServoS3, 1);
        std::printf("ServoNew3=%d, Servo3=%d\n", t.ServoNew3, Servo3);
    }
    while (t.ServoNew3 < Servo3) {
        moveServo(ServoS3, -1);
        std::printf("ServoNew3=%d, Servo3=%d\n", t.ServoNew3, Servo3);
    }
    while (t.ServoNew4 > Servo4) {
        moveServo(ServoS4, 1);
        std::printf("ServoNew4=%d, Servo4=%d\n", t.ServoNew4, Servo4);
    }
    while (t.ServoNew4 < Servo4) {
        moveServo(ServoS4, -1);
        std::printf("ServoNew4=%d, Servo4=%d\n", t.ServoNew4, Servo4);
    }
    while (t.ServoNew5 > Servo5) {
        moveServo(ServoS5, 1);
        std::printf("ServoNew5=%d, Servo5=%d\n", t.ServoNew5, Servo5);
    }
    while (t.ServoNew5 < Servo5) {
        moveServo(ServoS5, -1);
        std::printf("ServoNew5=%d, Servo5=%d\n", t.ServoNew5, Servo5);
    }

    currentX = x;
    currentY = y;
    currentZ = z;
    return 0;
}

}  // namespace baseline
