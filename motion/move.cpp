#include <cstdio>

#include "actuators/actuators.h"
#include "actuators/hardware.h"
#include "controller/machine.h"
#include "motion/motion.h"

namespace {

// Pause handed to the winch and tilt drivers in the timed phase: the phase
// paces the steps from its own clock, so the drivers must not wait.
constexpr std::int32_t TimedPause_us = 0;

void stepCable1(std::int32_t dir) {
    motor1(dir, TimedPause_us);
}
void stepCable2(std::int32_t dir) {
    motor2(dir, TimedPause_us);
}
void stepCable3(std::int32_t dir) {
    motor3(dir, TimedPause_us);
}
void stepTiltP1(std::int32_t dir) {
    motorP1(dir, TimedPause_us);
}
void stepTiltP2(std::int32_t dir) {
    motorP2(dir, TimedPause_us);
}

// One step of each axis in the timed phase, in axis order.
void (*const TimedStep[AxisCount])(std::int32_t) = {
    stepCable1, stepCable2, stepCable3, stepTiltP1, stepTiltP2, moveServo3, moveServo4, moveServo5,
};

// Everything the timed loop needs for one axis, computed before it starts.
struct TimedAxis {
    std::uint64_t interval_us;  // time between two step slots
    std::uint64_t lastFire_us;  // start of the most recent slot, from 0
    std::int64_t remaining;     // steps still to make
    std::int32_t dir;           // +1 or -1 (irrelevant while remaining is 0)
};

void settleLength(double target, double& current, void (*driver)(std::int32_t, std::int32_t),
                  std::int32_t pause_us, const char* format) {
    while (target > current) {
        driver(+1, pause_us);
        std::printf(format, target, current);
    }
    while (target < current) {
        driver(-1, pause_us);
        std::printf(format, target, current);
    }
}

void settleServo(std::int32_t target, std::int32_t& current, void (*driver)(std::int32_t),
                 const char* format) {
    while (target > current) {
        driver(+1);
        std::printf(format, target, current);
    }
    while (target < current) {
        driver(-1);
        std::printf(format, target, current);
    }
}

void runTimedPhase(const MoveTargets& t) {
    const std::uint64_t startTime_us = hw::moveClock_us();
    std::uint64_t elapsed_us = 0;
    const std::uint64_t moveDuration_us =
        MoveStepPeriod_us * static_cast<std::uint64_t>(t.maxSteps);

    std::int64_t deltas[AxisCount];
    stepDeltas(t, deltas);
    TimedAxis axes[AxisCount];
    for (int a = 0; a < AxisCount; ++a) {
        const std::int64_t count = deltas[a] < 0 ? -deltas[a] : deltas[a];
        axes[a].interval_us = count == 0 ? moveDuration_us + IdleAxisExtra_us
                                         : moveDuration_us / static_cast<std::uint64_t>(count);
        axes[a].lastFire_us = 0;
        axes[a].remaining = count;
        axes[a].dir = deltas[a] < 0 ? -1 : +1;
    }

    // Timing budget of one pass: one clock reading (a vDSO call, tens of ns)
    // and eight compares, plus for each axis whose slot has come one driver
    // call: two pin writes around the 5 us step pulse for a winch, four coil
    // writes for a tilt motor, one width for a servo. The longest axis's slot
    // is 500 us; even with all eight stepping in one pass the pass stays far
    // inside it. Nothing else runs here: no output, no allocation, no branch
    // that the plan above could settle. A pass that falls behind is caught up
    // one slot per pass; what the phase does not reach, the settle phase makes.
    while (moveDuration_us > elapsed_us) {
        elapsed_us = hw::moveClock_us() - startTime_us;
        for (int a = 0; a < AxisCount; ++a) {
            TimedAxis& axis = axes[a];
            if (elapsed_us - axis.lastFire_us >= axis.interval_us) {
                if (axis.remaining > 0) {
                    TimedStep[a](axis.dir);
                    --axis.remaining;
                }
                axis.lastFire_us += axis.interval_us;
            }
        }
    }
}

void runSettlePhase(const MoveTargets& t) {
    settleLength(t.length1New, length1, motor1, WinchSettlePause_us,
                 "length1New=%lf, length1=%lf\n");
    settleLength(t.length2New, length2, motor2, WinchSettlePause_us,
                 "length2New=%lf, length2=%lf\n");
    settleLength(t.length3New, length3, motor3, WinchSettlePause_us,
                 "length3New=%lf, length3=%lf\n");
    settleLength(t.AngleP1New, AngleP1, motorP1, TiltSettlePause_us,
                 "AngleP1New=%lf, AngleP1=%lf\n");
    settleLength(t.AngleP2New, AngleP2, motorP2, TiltSettlePause_us,
                 "AngleP2New=%lf, AngleP2=%lf\n");
    settleServo(t.ServoNew3, Servo3, moveServo3, "ServoNew3=%d, Servo3=%d\n");
    settleServo(t.ServoNew4, Servo4, moveServo4, "ServoNew4=%d, Servo4=%d\n");
    settleServo(t.ServoNew5, Servo5, moveServo5, "ServoNew5=%d, Servo5=%d\n");
}

}  // namespace

std::int32_t MoveToCoordinates(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s3,
                               std::int32_t s4, std::int32_t s5) {
    const MoveTargets targets = computeMoveTargets(x, y, z, s3, s4, s5);
    runTimedPhase(targets);
    runSettlePhase(targets);
    currentX = x;
    currentY = y;
    currentZ = z;
    return 0;
}
