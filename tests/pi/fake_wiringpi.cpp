// A fake wiringPi (libwiringPi.so, tests only, never installed): the three
// functions the Pi backend calls, written from wiringPi's reference
// documentation, each call traced as the simulator traces it
// (fake_pi_machine.h). What the documentation promises is kept, and what it
// forbids ends the program loudly:
//
//   wiringPiSetup  0; when it fails (CABLERIG_FAKE_FAIL=wiringPiSetup) it
//                  ends the program with a message, as wiringPi 2 does,
//                  unless the variable WIRINGPI_CODES exists, and then
//                  returns -1 (wiringPi 1's error code)
//   pinMode        OUTPUT (1) makes the pin an output, any other mode (INPUT,
//                  PWM_OUTPUT, ...) something else
//   digitalWrite   only to a pin made an output since the set-up; any value
//                  but 0 is HIGH, and the value is traced as given
//
// A call before a successful wiringPiSetup, or a write to a pin that is not
// an output, would do nothing on a Pi: it aborts here.
#include <cstdio>
#include <cstdlib>

#include "pi/fake_pi_machine.h"

namespace {

constexpr int Output = 1;  // pinMode's OUTPUT
constexpr int Failed = -1;
// wiringPi pins this fake knows: the header's are 0..31 in wiringPi
// numbering; beyond that wiringPi hands pins to extension modules, which
// nothing here sets up.
constexpr int PinCount = 32;

bool setUp = false;
bool output[PinCount] = {};

void checkPin(const char* call, int pin) {
    if (!setUp) fakepi::misuse("wiringPi", call, pin, "before a successful wiringPiSetup");
    if (pin < 0 || pin >= PinCount) fakepi::misuse("wiringPi", call, pin, "no pin of the header");
}

}  // namespace

extern "C" {

int wiringPiSetup(void) {
    fakepi::record(sim::Call::wiringPiSetup);
    if (!fakepi::setUpFails(sim::Call::wiringPiSetup)) {
        setUp = true;
        return 0;
    }
    if (std::getenv("WIRINGPI_CODES") != nullptr) return Failed;
    std::fprintf(stderr,
                 "fake wiringPi: wiringPiSetup failed (CABLERIG_FAKE_FAIL), and without "
                 "WIRINGPI_CODES wiringPi ends the program\n");
    std::exit(EXIT_FAILURE);
}

void pinMode(int pin, int mode) {
    fakepi::record(sim::Call::pinMode, pin, mode);
    checkPin("pinMode", pin);
    output[pin] = mode == Output;
}

void digitalWrite(int pin, int value) {
    fakepi::record(sim::Call::digitalWrite, pin, value);
    checkPin("digitalWrite", pin);
    if (!output[pin]) fakepi::misuse("wiringPi", "digitalWrite", pin, "not an output");
}

}  // extern "C"
