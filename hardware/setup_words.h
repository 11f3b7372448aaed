// What start-up prints when the library backend cannot set up its libraries,
// for that backend and for the simulator that imitates it, written once so
// that the two cannot drift: the fixed lines that name the failed call.
#pragma once

#include "hardware/hardware.h"

namespace hw {

constexpr SetUpFailure LibraryPinFailure{"Could not run wiringPiSetup!", "wiringPiSetup failed"};
constexpr SetUpFailure LibraryServoFailure{"Could not run gpioInitialise!",
                                           "gpioInitialise failed"};

}  // namespace hw
