#include "controller/controller.h"

#include <cstdio>
#include <cstring>

#include "actuators/drivers.h"
#include "commands/command_file.h"
#include "commands/positions.h"
#include "common/config.h"
#include "hardware/hardware.h"
#include "motion/position.h"

volatile std::sig_atomic_t run = 1;

namespace {

// Every pin the controller drives, in the order start-up makes them outputs:
// direction and step of each winch, the run-state pin, the coils of each
// tilt motor.
constexpr std::size_t OutputPinCount = 3 * 2 + 1 + 2 * 4;

struct PinList {
    int pins[OutputPinCount];
    std::size_t count;
    void add(int pin) { pins[count++] = pin; }
};

PinList outputPins() {
    PinList list{{}, 0};
    for (const AxisSpec& a : Axes) {
        if (a.kind == AxisKind::Winch) {
            list.add(a.pins[0]);
            list.add(a.pins[1]);
        }
    }
    list.add(RunStatePin);
    for (const AxisSpec& a : Axes) {
        if (a.kind != AxisKind::Tilt) continue;
        for (int coil : a.pins) list.add(coil);
    }
    return list;
}

struct LineList {
    int lines[AxisCount];
    std::size_t count;
};

LineList servoLines() {
    LineList list{{}, 0};
    for (const AxisSpec& a : Axes) {
        if (a.kind == AxisKind::Servo) list.lines[list.count++] = a.servoLine;
    }
    return list;
}

void selfTestPhase(const char* heading, Axis axis, int dir, std::uint32_t rest_s) {
    std::printf("%s\n", heading);
    for (std::int32_t i = 0; i < SelfTestSteps; ++i) {
        motor(axis, dir, SelfTestStepPause_us);
        hw::pause_us(SelfTestStepPause_us);
    }
    std::printf("...done!\n");
    hw::pause_s(rest_s);
}

// The tilt motors 20 steps each way, each phase a stepping loop at real-time
// priority; the rests between them sleep.
void selfTest() {
    const hw::RealTimeScope realTime;
    selfTestPhase("Moving P1 20", TiltP1, +1, SelfTestRest_s);
    selfTestPhase("Moving P1 -20", TiltP1, -1, 0);
    selfTestPhase("Moving P2 20", TiltP2, +1, SelfTestRest_s);
    selfTestPhase("Moving P2 -20", TiltP2, -1, 0);
}

// Said once, at start-up; the controller runs on without it.
void reportRealTime(int refusal) {
    if (refusal == 0) return;
    std::fprintf(stderr,
                 "cablerig: real-time priority not permitted (SCHED_FIFO %d: %s): stepping runs "
                 "at normal priority, and its timing suffers when the machine is busy "
                 "(docs/step-timing.md)\n",
                 RealTimePriority, std::strerror(refusal));
}

}  // namespace

void stop(int /*signum*/) {
    run = 0;
}

bool startUp() {
    startReplayMemory();
    const PinList outputs = outputPins();
    if (!hw::setUpPins(outputs.pins, outputs.count)) {
        std::printf("Could not run wiringPiSetup!");
        return false;
    }
    const LineList servos = servoLines();
    if (!hw::setUpServos(servos.lines, servos.count)) {
        std::printf("Could not run gpioInitialise!");
        return false;
    }
    hw::hookStop(stop);
    reportRealTime(hw::setUpRealTime());

    // Winch pins and the run-state pin, which goes HIGH at once, then the coils.
    for (std::size_t i = 0; i < outputs.count; ++i) {
        hw::makeOutput(outputs.pins[i]);
        if (outputs.pins[i] == RunStatePin) hw::writePin(RunStatePin, hw::High);
    }
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Servo) holdServo(static_cast<Axis>(a));
    }

    initGeometry();
    std::printf("\n\nKoordinates in steps:\n");
    for (std::size_t i = 0; i < Anchors.size(); ++i) {
        std::printf("M%zuX = %lf, M%zuY = %lf, M%zuZ = %lf\n", i + 1, Anchors[i].x, i + 1,
                    Anchors[i].y, i + 1, Anchors[i].z);
    }
    computeHomeLengths();
    std::printf("length1 = %lf, length2 = %lf, length3 = %lf\n", length1, length2, length3);

    selfTest();
    return true;
}

void mainLoop() {
    while (run != 0) {
        if (serviceCommandFile() == ServiceResult::CannotOpen) run = 0;
    }
}

void shutDown() {
    hw::writePin(RunStatePin, hw::Low);
    for (const AxisSpec& a : Axes) {
        if (a.kind != AxisKind::Tilt) continue;
        for (int coil : a.pins) hw::writePin(coil, hw::Low);
    }
    hw::release();
}
