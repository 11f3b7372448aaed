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
#include "hardware/safe_words.h"
#include "hardware/setup_words.h"

extern "C" {
// wiringPi
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
// pigpio
typedef void (*gpioSignalFunc_t)(int signum);
int gpioCfgInterfaces(unsigned ifFlags);
int gpioInitialise(void);
void gpioTerminate(void);
int gpioSetSignalFunc(unsigned signum, gpioSignalFunc_t f);
int gpioServo(unsigned user_gpio, unsigned pulsewidth);
}

#include <cstdio>

namespace hw {

namespace {
constexpr int WiringPiOutput = 1;   // pinMode value for an output
constexpr int WiringPiFailed = -1;  // wiringPiSetup's only failure value
// gpioCfgInterfaces flags: no pipe interface (/dev/pigpio) and no socket
// interface (TCP port 8888, on every address by default): either would take
// GPIO and DMA commands from anyone for this root process. Nothing here
// uses them, and the service allows it no network.
constexpr unsigned PigpioNoFifo = 1;    // PI_DISABLE_FIFO_IF
constexpr unsigned PigpioNoSocket = 2;  // PI_DISABLE_SOCK_IF

// pigpio brought up without its interfaces (they are configured before
// gpioInitialise or not at all). Its version (>= 0) or a negative error.
int initialisePigpio() {
    ::gpioCfgInterfaces(PigpioNoFifo | PigpioNoSocket);
    return ::gpioInitialise();
}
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
    return initialisePigpio() >= 0;
}

SetUpFailure pinSetUpFailure() {
    return LibraryPinFailure;
}

SetUpFailure servoSetUpFailure() {
    return LibraryServoFailure;
}

// pigpio treats every signal without a handler of its own as fatal (it
// terminates the library and exits); SIGINT is given one, which also wakes
// the idle wait.
void hookStop(void (*onInterrupt)(int)) {
    host::prepareInterrupt(onInterrupt);
    ::gpioSetSignalFunc(SIGINT, host::noteInterrupt);
}

// pigpio owns the signal handlers from gpioInitialise on, so the stop
// signals go through it as SIGINT does. SIGPIPE and SIGXFSZ are set to be
// ignored directly: older pigpio versions end the process on either.
void hookImmediateStop() {
    host::prepareImmediateStop();
    for (int signum : host::ImmediateStopSignals) {
        ::gpioSetSignalFunc(static_cast<unsigned>(signum), host::noteImmediateStop);
    }
    for (int signum : host::ControlSignals) {
        ::gpioSetSignalFunc(static_cast<unsigned>(signum), host::noteControlSignal);
    }
    host::ignoreOutputSignals();
}

void waitWhileHeld() {
    host::waitWhileHeld();
}

int immediateStopSignal() {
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

void flushOnIdle() {}

const char* backendName() {
    return "pi";
}

bool keepsStateFile() {
    return true;
}

// pigpio's servo pulses come from a DMA channel that runs on by itself when
// the process that set it up dies without gpioTerminate (kill -9, a crash):
// the servos keep their last width. A new gpioInitialise takes the same DMA
// channels (pigpio's defaults) and resets them, so it stops the old pulses;
// gpioServo(line, 0) then switches the line's pulses off and leaves it LOW,
// and gpioTerminate stops pigpio's own DMA again. wiringPi drives the pins
// to their off levels by its registers, as the controller does. A pigpio that cannot start
// (pigpiod running, not root) cannot stop the pulses: reported.
std::size_t makeOutputsSafe(const int* outputs, const int* levels, std::size_t count,
                            const int* servoLines, std::size_t servoCount, SafeStep* steps) {
    std::size_t n = 0;
    setenv("WIRINGPI_CODES", "1", 1);
    const bool pins = ::wiringPiSetup() != WiringPiFailed;
    for (std::size_t i = 0; i < count; ++i) {
        SafeStep& step = steps[n++];
        if (pins) {
            ::pinMode(outputs[i], WiringPiOutput);
            ::digitalWrite(outputs[i], levels[i]);
            sayPinSafe(step, outputs[i], levels[i]);
        } else {
            sayPinNotSafe(step, outputs[i]);
        }
    }
    const bool servos = initialisePigpio() >= 0;
    for (std::size_t i = 0; i < servoCount; ++i) {
        SafeStep& step = steps[n++];
        if (servos && ::gpioServo(static_cast<unsigned>(servoLines[i]), 0) == 0) {
            sayServoOff(step, servoLines[i]);
        } else {
            sayServoNotStopped(step, servoLines[i],
                               servos ? "gpioServo refused"
                                      : "gpioInitialise failed (pigpiod running? not root? a "
                                        "stale /var/run/pigpio.pid?)");
        }
    }
    if (servos) ::gpioTerminate();
    return n;
}

}  // namespace hw
