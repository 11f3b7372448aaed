// Raspberry Pi backend of the hardware layer: wiringPi drives the stepper,
// coil and run-state pins, pigpio the servo lines and the SIGINT hook.
//
// The few library functions used are declared here from the libraries'
// public documentation, so this file compiles on any machine; it links only
// where both libraries are installed (-lwiringPi -lpigpio).
#include <cstdlib>

#include "actuators/hardware.h"
#include "actuators/host_time.h"

extern "C" {
// wiringPi
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
// pigpio
typedef void (*gpioSignalFunc_t)(int signum);
int gpioInitialise(void);
void gpioTerminate(void);
int gpioSetSignalFunc(unsigned signum, gpioSignalFunc_t f);
int gpioServo(unsigned user_gpio, unsigned pulsewidth);
}

namespace hw {

int wiringPiSetup() {
    // Since wiringPi 2 a failing setup ends the process itself unless this
    // variable exists; with it the call returns -1 and start-up can print its
    // own message and exit status.
    setenv("WIRINGPI_CODES", "1", 1);
    host::minimiseTimerSlack();
    return ::wiringPiSetup();
}

void pinMode(int pin, int mode) {
    ::pinMode(pin, mode);
}
void digitalWrite(int pin, int level) {
    ::digitalWrite(pin, level);
}

int gpioInitialise() {
    return ::gpioInitialise();
}

// pigpio treats every signal without a handler of its own as fatal (it
// terminates the library and exits); only SIGINT is given one.
void gpioSetSignalFunc(int signum, void (*handler)(int)) {
    ::gpioSetSignalFunc(static_cast<unsigned>(signum), handler);
}

// pigpio accepts 0 (off) or 500..2500 us and refuses other widths with a
// negative result, which is ignored: the angle variable has moved all the same.
void gpioServo(int gpio, int width_us) {
    ::gpioServo(static_cast<unsigned>(gpio), static_cast<unsigned>(width_us));
}

void gpioTerminate() {
    ::gpioTerminate();
}

void usleep(std::uint32_t pause_us) {
    host::sleepFor_ns(std::uint64_t{pause_us} * 1000u);
}
void sleep(std::uint32_t pause_s) {
    host::sleepFor_ns(std::uint64_t{pause_s} * 1000000000u);
}

std::uint64_t moveClock_us() {
    return host::monotonic_us();
}
std::uint64_t hostClock_us() {
    return host::monotonic_us();
}

}  // namespace hw
