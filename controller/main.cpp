// Entry point, start-up, main loop and shutdown.
//
// Lifecycle, passed through once: library set-up (the only place that can end
// with status 1) -> output set-up -> geometry -> tilt self-test -> main loop
// -> shutdown -> exit 0. A SIGINT does not cut any of it short: `stop` only
// clears `run`, which is read at the main loop's test alone, so a command
// under way (and the whole start-up) always completes.
#include <cstdio>

#include "actuators/actuators.h"
#include "actuators/hardware.h"
#include "commands/commands.h"
#include "controller/machine.h"

namespace {

constexpr int SignalInterrupt = 2;  // SIGINT, as pigpio numbers it
constexpr int StartAngle_deg = 90;
constexpr std::int32_t SelfTestSteps = 20;  // whole four-phase cycles: ends on phase 0
constexpr std::int32_t SelfTestStepPause_us = 20000;
constexpr std::uint32_t SelfTestRest_s = 2;

// Winch pins, then the run-state pin, in the order they are made outputs.
constexpr int WinchAndRunPins[] = {Winch1DirPin, Winch1StepPin, Winch2DirPin, Winch2StepPin,
                                   Winch3DirPin, Winch3StepPin, RunStatePin};

void selfTestPhase(const char* heading, void (*driver)(std::int32_t, std::int32_t), int dir,
                   std::uint32_t rest_s) {
    std::printf("%s\n", heading);
    for (std::int32_t i = 0; i < SelfTestSteps; ++i) {
        driver(dir, SelfTestStepPause_us);
        hw::usleep(SelfTestStepPause_us);
    }
    std::printf("...done!\n");
    hw::sleep(rest_s);
}

}  // namespace

void stop(int /*signum*/) {
    run = 0;
}

bool startUp() {
    previousS5 = StartAngle_deg;
    if (hw::wiringPiSetup() == -1) {
        std::printf("Could not run wiringPiSetup!");
        return false;
    }
    if (hw::gpioInitialise() < 0) {
        std::printf("Could not run gpioInitialise!");
        return false;
    }
    hw::gpioSetSignalFunc(SignalInterrupt, stop);

    for (int pin : WinchAndRunPins) hw::pinMode(pin, PinOutputMode);
    hw::digitalWrite(RunStatePin, PinHigh);
    for (int pin : P1CoilPins) hw::pinMode(pin, PinOutputMode);
    for (int pin : P2CoilPins) hw::pinMode(pin, PinOutputMode);

    hw::gpioServo(Servo3Gpio, servoPulseWidth_us(Servo3, Servo3Offset_deg));
    hw::gpioServo(Servo4Gpio, servoPulseWidth_us(Servo4, Servo4Offset_deg));
    hw::gpioServo(Servo5Gpio, servoPulseWidth_us(Servo5, Servo5Offset_deg));

    initGeometry();
    std::printf("\n\nKoordinates in steps:\n");
    std::printf("M1X = %lf, M1Y = %lf, M1Z = %lf\n", M1X, M1Y, M1Z);
    std::printf("M2X = %lf, M2Y = %lf, M2Z = %lf\n", M2X, M2Y, M2Z);
    std::printf("M3X = %lf, M3Y = %lf, M3Z = %lf\n", M3X, M3Y, M3Z);
    computeHomeLengths();
    std::printf("length1 = %lf, length2 = %lf, length3 = %lf\n", length1, length2, length3);

    selfTestPhase("Moving P1 20", motorP1, +1, SelfTestRest_s);
    selfTestPhase("Moving P1 -20", motorP1, -1, 0);
    selfTestPhase("Moving P2 20", motorP2, +1, SelfTestRest_s);
    selfTestPhase("Moving P2 -20", motorP2, -1, 0);
    return true;
}

void mainLoop() {
    while (run != 0) serviceCommandFile();
}

void shutDown() {
    hw::digitalWrite(RunStatePin, PinLow);
    for (int pin : P1CoilPins) hw::digitalWrite(pin, PinLow);
    for (int pin : P2CoilPins) hw::digitalWrite(pin, PinLow);
    hw::gpioTerminate();
}

int main() {
    // Line-buffered also into a pipe or a file, so a log behind a service
    // manager or tee shows each line as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (!startUp()) return 1;
    mainLoop();
    shutDown();
    return 0;
}
