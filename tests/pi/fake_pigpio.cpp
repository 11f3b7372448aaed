// A fake pigpio (libpigpio.so, tests only, never installed): the five
// functions the Pi backend calls, written from pigpio's C interface
// documentation, with its return values and failure cases:
//
//   gpioCfgInterfaces  0; PI_INITIALISED after gpioInitialise (it is only
//                      effective before), PI_BAD_IF_FLAGS for flags beyond
//                      the four documented. Not traced: it drives nothing.
//                      A gpioInitialise with the pipe interface
//                      (/dev/pigpio) or the socket interface (TCP port 8888,
//                      every address) still on, as is pigpio's default,
//                      says so on standard error: either takes GPIO
//                      commands from anyone for the process
//   gpioInitialise     the library's version (>= 0), or PI_INIT_FAILED when
//                      CABLERIG_FAKE_FAIL=gpioInitialise. From then on every
//                      signal is fatal unless the program has registered a
//                      function for it: the library terminates and exits
//   gpioSetSignalFunc  0; PI_BAD_SIGNUM for a signal beyond 63;
//                      PI_NOT_INITIALISED before gpioInitialise. The function
//                      runs, with the signal's number, when the signal comes;
//                      NULL cancels it (the signal is fatal again)
//   gpioServo          0; PI_BAD_USER_GPIO for a GPIO beyond 31,
//                      PI_BAD_PULSEWIDTH for a width not 0 (off) or 500..2500;
//                      PI_NOT_INITIALISED before gpioInitialise
//   gpioTerminate      the library stops; gpioInitialise may start it again
//
// Every call is traced as the simulator traces it (fake_pi_machine.h), with
// one exception: gpioSetSignalFunc only for SIGINT, the seam's hookStop. The
// seam's other signal hooks (the immediate stop; hold, resume and abort) are
// not part of the trace (hardware.h), and the simulator traces none of them.
// gpioInitialise twice without gpioTerminate between, which the
// documentation leaves open, aborts.
//
// What the fake cannot show: the DMA that times the servo pulses, and
// pigpio's own threads, on which a signal may land on a Pi.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "pi/fake_pi_machine.h"

extern "C" {
typedef void (*gpioSignalFunc_t)(int signum);
}

namespace {

constexpr int Version = 79;  // any version >= 0: what the program tests for
constexpr int PI_INIT_FAILED = -1;
constexpr int PI_BAD_USER_GPIO = -2;
constexpr int PI_BAD_PULSEWIDTH = -7;
constexpr int PI_BAD_SIGNUM = -22;
constexpr int PI_NOT_INITIALISED = -31;
constexpr int PI_INITIALISED = -32;
constexpr int PI_BAD_IF_FLAGS = -26;

// gpioCfgInterfaces' flags.
constexpr unsigned PI_DISABLE_FIFO_IF = 1;
constexpr unsigned PI_DISABLE_SOCK_IF = 2;
constexpr unsigned KnownIfFlags = 15;  // with PI_LOCALHOST_SOCK_IF, PI_DISABLE_ALERT

constexpr unsigned MaxUserGpio = 31;
constexpr unsigned MaxSignum = 63;
constexpr unsigned ServoOff_us = 0;
constexpr unsigned MinServo_us = 500;
constexpr unsigned MaxServo_us = 2500;

// The signals the library makes fatal at gpioInitialise: each whose default
// ends or stops the process and that comes from outside it. Those a crash
// raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep
// their handlers, so a crash in a test stays a crash with its sanitizer
// report; SIGCHLD, SIGURG and SIGWINCH, ignored by default, stay ignored.
constexpr int FatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE,
                                SIGALRM, SIGTERM, SIGCONT, SIGTSTP,   SIGTTIN, SIGTTOU,
                                SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR};

static_assert(std::atomic<gpioSignalFunc_t>::is_always_lock_free,
              "read in a signal handler, written by the program");
std::atomic<gpioSignalFunc_t> functions[MaxSignum + 1] = {};
bool initialised = false;
unsigned interfaceFlags = 0;  // pigpio's default: both interfaces on

void say(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    if (write(STDERR_FILENO, text, n) < 0) {
    }
}

// pigpio's own handler: the program's function, or the end of the library
// and the process. Async-signal-safe: a load, write(2) and _exit.
void onSignal(int signum) {
    const gpioSignalFunc_t f = functions[signum].load();
    if (f != nullptr) {
        f(signum);
        return;
    }
    char number[4] = {static_cast<char>('0' + signum / 10), static_cast<char>('0' + signum % 10),
                      '\0', '\0'};
    say("fake pigpio: signal ");
    say(signum < 10 ? number + 1 : number);
    say(" has no function (gpioSetSignalFunc): fatal, pigpio terminates and exits\n");
    _exit(EXIT_FAILURE);
}

void makeSignalsFatal() {
    for (int signum : FatalSignals) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted reads and writes resume, as under the simulator's
        // handlers; pigpio's documentation does not say.
        action.sa_flags = SA_RESTART;
        sigaction(signum, &action, nullptr);
    }
}

}  // namespace

extern "C" {

int gpioCfgInterfaces(unsigned ifFlags) {
    if (initialised) return PI_INITIALISED;
    if (ifFlags > KnownIfFlags) return PI_BAD_IF_FLAGS;
    interfaceFlags = ifFlags;
    return 0;
}

int gpioInitialise(void) {
    fakepi::record(sim::Call::gpioInitialise);
    if (fakepi::setUpFails(sim::Call::gpioInitialise)) return PI_INIT_FAILED;
    if (initialised) {
        fakepi::misuse("pigpio", "gpioInitialise", 0, "called again before gpioTerminate");
    }
    if ((interfaceFlags & PI_DISABLE_FIFO_IF) == 0 || (interfaceFlags & PI_DISABLE_SOCK_IF) == 0) {
        say("fake pigpio: its pipe interface (/dev/pigpio) or socket interface (TCP port 8888) "
            "is on: it takes GPIO commands from anyone (gpioCfgInterfaces)\n");
    }
    initialised = true;
    makeSignalsFatal();
    return Version;
}

void gpioTerminate(void) {
    fakepi::record(sim::Call::gpioTerminate);
    initialised = false;
}

int gpioSetSignalFunc(unsigned signum, gpioSignalFunc_t f) {
    if (signum == SIGINT) fakepi::record(sim::Call::gpioSetSignalFunc, signum);
    if (!initialised) return PI_NOT_INITIALISED;
    if (signum > MaxSignum) return PI_BAD_SIGNUM;
    functions[signum].store(f);
    return 0;
}

int gpioServo(unsigned user_gpio, unsigned pulsewidth) {
    fakepi::record(sim::Call::gpioServo, user_gpio, pulsewidth);
    if (!initialised) return PI_NOT_INITIALISED;
    if (user_gpio > MaxUserGpio) return PI_BAD_USER_GPIO;
    if (pulsewidth != ServoOff_us && (pulsewidth < MinServo_us || pulsewidth > MaxServo_us)) {
        return PI_BAD_PULSEWIDTH;
    }
    return 0;
}

}  // extern "C"
