// The hardware calls of a normal start-up and of shutdown, in trace spelling
// ("digitalWrite 26 1"), as the simulator records them.
#pragma once

#include <string>
#include <vector>

namespace spinetrace {

using Calls = std::vector<std::string>;

// Coil energised at phase index 0..3 of each tilt motor, and the write order.
constexpr int P1Coils[4] = {15, 16, 1, 4};
constexpr int P1PhaseCoil[4] = {15, 1, 16, 4};
constexpr int P2Coils[4] = {13, 14, 12, 3};
constexpr int P2PhaseCoil[4] = {13, 12, 14, 3};

inline void selfTestPhase(Calls& calls, const int (&coils)[4], const int (&phaseCoil)[4],
                          int& phase, int dir, bool rest) {
    for (int step = 0; step < 20; ++step) {
        phase = (phase + dir + 4) % 4;
        for (int pin : coils) {
            calls.push_back("digitalWrite " + std::to_string(pin) +
                            (pin == phaseCoil[phase] ? " 1" : " 0"));
        }
        calls.push_back("usleep 20000");  // the driver's wait after the step
        calls.push_back("usleep 20000");  // the self-test's own pause
    }
    if (rest) calls.push_back("sleep 2");
}

// Every hardware call of a normal start-up, in order.
inline Calls startUpCalls() {
    Calls calls{"wiringPiSetup", "gpioInitialise", "gpioSetSignalFunc 2"};
    for (int pin : {24, 25, 30, 21, 22, 23, 26})
        calls.push_back("pinMode " + std::to_string(pin) + " 1");
    calls.push_back("digitalWrite 26 1");
    for (int pin : {15, 16, 1, 4, 13, 14, 12, 3}) {
        calls.push_back("pinMode " + std::to_string(pin) + " 1");
    }
    calls.insert(calls.end(), {"gpioServo 16 1166", "gpioServo 17 1833", "gpioServo 27 1500"});
    int p1 = 0;
    int p2 = 0;
    selfTestPhase(calls, P1Coils, P1PhaseCoil, p1, +1, true);
    selfTestPhase(calls, P1Coils, P1PhaseCoil, p1, -1, false);
    selfTestPhase(calls, P2Coils, P2PhaseCoil, p2, +1, true);
    selfTestPhase(calls, P2Coils, P2PhaseCoil, p2, -1, false);
    return calls;
}

inline const Calls ShutDownCalls{"digitalWrite 26 0", "digitalWrite 15 0", "digitalWrite 16 0",
                                 "digitalWrite 1 0",  "digitalWrite 4 0",  "digitalWrite 13 0",
                                 "digitalWrite 14 0", "digitalWrite 12 0", "digitalWrite 3 0",
                                 "gpioTerminate"};

}  // namespace spinetrace
