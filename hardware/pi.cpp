// Raspberry Pi backend of the hardware layer: wiringPi drives the stepper,
// coil and run-state pins, pigpio the servo lines and the stop signal. The
// pauses, the move clock and real-time priority are kernel_sys.cpp's, shared
// with the kernel backend: the host's clock.
//
// The few library functions used are declared here from the libraries'
// public documentation, so this file compiles on any machine; it links only
// where both libraries are installed (-lwiringPi -lpigpio).
#include <csignal>
#include <cstdlib>

#include "hardware/hardware.h"
#include "hardware/host_stop.h"
#include "hardware/host_time.h"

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

namespace {
constexpr int WiringPiOutput = 1;   // pinMode value for an output
constexpr int WiringPiFailed = -1;  // wiringPiSetup's only failure value
}  // namespace

// The pins are made outputs one by one by makeOutput; wiringPi needs no list.
bool setUpPins(const int* /*outputs*/, std::size_t /*count*/) {
    // Since wiringPi 2 a failing setup ends the process itself unless this
    // variable exists; with it the call returns -1 and start-up can print its
    // own message and exit status.
    setenv("WIRINGPI_CODES", "1", 1);
    host::minimiseTimerSlack();
    return ::wiringPiSetup() != WiringPiFailed;
}

// pigpio returns its version (>= 0) or a negative error code.
bool setUpServos(const int* /*lines*/, std::size_t /*count*/) {
    return ::gpioInitialise() >= 0;
}

// pigpio treats every signal without a handler of its own as fatal (it
// terminates the library and exits); SIGINT is given one.
void hookStop(void (*onInterrupt)(int)) {
    ::gpioSetSignalFunc(SIGINT, onInterrupt);
}

// pigpio owns the signal handlers from gpioInitialise on, so the stop
// signals go through it as SIGINT does. SIGPIPE and SIGXFSZ are set to be
// ignored directly: older pigpio versions end the process on either.
void hookImmediateStop() {
    host::prepareImmediateStop();
    for (int signum : host::ImmediateStopSignals) {
        ::gpioSetSignalFunc(static_cast<unsigned>(signum), host::noteImmediateStop);
    }
    host::ignoreOutputSignals();
}

int immediateStop() {
    return host::immediateStopSignal();
}

void makeOutput(int pin) {
    ::pinMode(pin, WiringPiOutput);
}

void writePin(int pin, int level) {
    ::digitalWrite(pin, level);
}

void writePins(const PinLevel* writes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ::digitalWrite(writes[i].pin, writes[i].level);
}

// pigpio accepts 0 (off) or 500..2500 us and refuses other widths with a
// negative result, which is ignored: the angle variable has moved all the same.
void setServoWidth(int line, std::int32_t width_us) {
    ::gpioServo(static_cast<unsigned>(line), static_cast<unsigned>(width_us));
}

void release() {
    ::gpioTerminate();
}

void idle() {}

}  // namespace hw
