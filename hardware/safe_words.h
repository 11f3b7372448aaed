// The words of cablerig-safe-outputs' report for the library backend and the
// simulator that imitates it, written once so that the two cannot drift.
#pragma once

#include <cstdio>

#include "hardware/hardware.h"

namespace hw {

inline void sayPinSafe(SafeStep& step, int pin, int level) {
    step.safe = true;
    std::snprintf(step.what, sizeof step.what, "wiringPi pin %d: %s", pin,
                  level == Low ? "LOW" : "HIGH (its off level)");
}

inline void sayPinNotSafe(SafeStep& step, int pin) {
    step.safe = false;
    std::snprintf(step.what, sizeof step.what,
                  "wiringPi pin %d: not driven to its off level: wiringPiSetup failed", pin);
}

inline void sayServoOff(SafeStep& step, int line) {
    step.safe = true;
    std::snprintf(step.what, sizeof step.what, "servo GPIO %d: pulses off, LOW", line);
}

inline void sayServoNotStopped(SafeStep& step, int line, const char* why) {
    step.safe = false;
    std::snprintf(step.what, sizeof step.what, "servo GPIO %d: pulses NOT stopped: %s", line, why);
}

}  // namespace hw
