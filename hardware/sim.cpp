// Simulator backend of the hardware layer: no GPIO, a trace of every call and
// a clock that is either the host's (a person watching sees the real pace) or
// virtual (sleeps cost nothing, so runs are fast and exactly repeatable).
#include "hardware/sim.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hardware/hardware.h"
#include "hardware/host_stop.h"
#include "hardware/host_time.h"
#include "hardware/play.h"
#include "hardware/safe_words.h"
#include "hardware/setup_words.h"
#include "hardware/sim_trace.h"

namespace sim {

namespace {

// The pinMode value the trace shows for an output, as wiringPi numbers it.
constexpr int TracedOutputMode = 1;
// A pause at least this long writes the buffered trace out first, so a
// reader of the file sees every call made before any wait that a person or a
// test could notice.
constexpr std::uint64_t FlushBeforePause_us = 1000;
constexpr std::uint64_t MicrosPerSecond = 1000000;
// Late passes CABLERIG_SIM_LATE_PASS can hold up in one run, and holds
// CABLERIG_SIM_HOLD can make.
constexpr int LatePassesMax = 16;
constexpr int HoldsMax = 16;

struct LatePass {
    std::uint64_t pass;      // which wait for a step slot, from 1, counted over the run
    std::uint64_t delay_us;  // how much later it ends; for a hold, how long it holds
};

struct State {
    FILE* trace = nullptr;
    bool virtualClock = false;
    // The start-up on the virtual clock, the rest on the real one (from the
    // controller's first hw::idle): a test of what happens at real pace
    // need not wait out the 7.2 s self-test.
    bool realAfterStartUp = false;
    bool failWiringPi = false;
    bool failPigpio = false;
    // CABLERIG_SIM_HANG_AFTER_MS: the first wait for a command this long
    // (real time) after the start never returns (0: never).
    std::uint64_t hangAfter_us = 0;
    // CABLERIG_SIM_STATE_FILE=off: the controller keeps no state file.
    bool stateFileOff = false;
    std::uint64_t virtual_us = 0;                              // virtual clock, us since start
    std::uint64_t clockReadCost_us = DefaultClockReadCost_us;  // virtual time per reading
    std::uint64_t realStart_us = 0;
    Observer observer = nullptr;
    void* observerContext = nullptr;
    std::uint64_t slotWaits = 0;      // waits for a step slot so far
    std::uint64_t pinWriteCalls = 0;  // writePin and writePins calls so far
    LatePass late[LatePassesMax] = {};
    int lateCount = 0;
    LatePass holds[HoldsMax] = {};
    int holdCount = 0;
    // A hold the simulator asked for (requestHold) and has not resumed yet:
    // the held loop's wait ends heldFor_us later with a resume.
    bool holding = false;
    std::uint64_t heldFor_us = 0;
};

// CABLERIG_SIM_LATE_PASS=N:D[,N:D...] and CABLERIG_SIM_HOLD (the same
// form): whole decimal numbers, N from 1, at most max pairs into out. A
// malformed list is reported and ignored as a whole, so a test never runs
// with half of what it asked for.
int readPassList(const char* variable, const char* text, LatePass* out, int max) {
    LatePass parsed[LatePassesMax > HoldsMax ? LatePassesMax : HoldsMax] = {};
    int count = 0;
    const char* at = text;
    while (*at != '\0') {
        char* end = nullptr;
        const unsigned long long pass = std::strtoull(at, &end, 10);
        bool ok = end != at && *end == ':' && pass > 0 && count < max && *at != '-';
        unsigned long long delay = 0;
        if (ok) {
            at = end + 1;
            delay = std::strtoull(at, &end, 10);
            ok = end != at && *at != '-' && (*end == ',' || *end == '\0');
        }
        if (!ok) {
            std::fprintf(stderr,
                         "cablerig-sim: %s=%s is not a list of PASS:DELAY_US "
                         "(at most %d); ignored\n",
                         variable, text, max);
            return 0;
        }
        parsed[count++] = LatePass{pass, delay};
        at = *end == ',' ? end + 1 : end;
    }
    for (int i = 0; i < count; ++i) out[i] = parsed[i];
    return count;
}

// The delay CABLERIG_SIM_LATE_PASS (or holdUpPass) sets for this wait, or 0.
std::uint64_t lateDelay_us(State& s) {
    ++s.slotWaits;
    std::uint64_t delay = 0;
    for (int i = 0; i < s.lateCount; ++i) {
        if (s.late[i].pass == s.slotWaits) delay += s.late[i].delay_us;
    }
    return delay;
}

State& state() {
    static State s = [] {
        State init;
        init.realStart_us = host::monotonic_us();
        const char* clock = std::getenv("CABLERIG_SIM_CLOCK");
        init.realAfterStartUp = clock != nullptr && std::strcmp(clock, "real-after-start-up") == 0;
        init.virtualClock =
            init.realAfterStartUp || (clock != nullptr && std::strcmp(clock, "virtual") == 0);
        const char* fail = std::getenv("CABLERIG_SIM_FAIL");
        if (fail != nullptr) {
            init.failWiringPi = std::strcmp(fail, "wiringPiSetup") == 0;
            init.failPigpio = std::strcmp(fail, "gpioInitialise") == 0;
        }
        const char* late = std::getenv("CABLERIG_SIM_LATE_PASS");
        if (late != nullptr) {
            init.lateCount = readPassList("CABLERIG_SIM_LATE_PASS", late, init.late, LatePassesMax);
        }
        if (const char* holds = std::getenv("CABLERIG_SIM_HOLD")) {
            init.holdCount = readPassList("CABLERIG_SIM_HOLD", holds, init.holds, HoldsMax);
        }
        if (const char* hang = std::getenv("CABLERIG_SIM_HANG_AFTER_MS")) {
            init.hangAfter_us = std::strtoull(hang, nullptr, 10) * 1000u;
        }
        if (const char* stateFile = std::getenv("CABLERIG_SIM_STATE_FILE")) {
            init.stateFileOff = std::strcmp(stateFile, "off") == 0;
        }
        const char* tracePath = std::getenv("CABLERIG_SIM_TRACE");
        if (tracePath != nullptr && *tracePath != '\0') {
            // Fully buffered under the virtual clock: a dry run traces
            // hundreds of thousands of calls, and one write each would cost
            // more than the run. The file is brought up to date before every
            // pause of FlushBeforePause_us or more, whenever the controller
            // waits for a command (hw::idle) and at exit. Line-buffered at
            // real pace: the file is current after every call, so it can be
            // watched while the controller runs and a killed process loses
            // nothing (one write per call: about a microsecond, nothing
            // against a 500 us step slot).
            init.trace = openTrace(tracePath, init.virtualClock && !init.realAfterStartUp
                                                  ? TraceBuffering::Full
                                                  : TraceBuffering::Line);
            if (init.trace == nullptr) {
                std::fprintf(stderr, "cablerig-sim: cannot write trace file %s\n", tracePath);
            }
        }
        return init;
    }();
    return s;
}

std::uint64_t clockNow(const State& s) {
    return s.virtualClock ? s.virtual_us : host::monotonic_us() - s.realStart_us;
}

void record(Call call, std::int64_t a = 0, std::int64_t b = 0) {
    State& s = state();
    const Event event{clockNow(s), call, a, b};
    if (s.trace != nullptr) writeTraceLine(s.trace, event);
    if (s.observer != nullptr) s.observer(event, s.observerContext);
}

// Writes out what the buffer holds; with nothing held it costs a check.
void flushTrace(const State& s) {
    if (s.trace != nullptr) std::fflush(s.trace);
}

// A hold as SIGTSTP makes it, and the resume (SIGCONT) it waits for once
// the held loop has waited held_us.
void hold(State& s, std::uint64_t held_us) {
    host::holdNow();
    s.holding = true;
    s.heldFor_us = held_us;
}

// The hold CABLERIG_SIM_HOLD asks for at the end of this wait (counted by
// lateDelay_us before), if any.
void holdAfterWait(State& s) {
    for (int i = 0; i < s.holdCount; ++i) {
        if (s.holds[i].pass == s.slotWaits) hold(s, s.holds[i].delay_us);
    }
}

void pause_us(std::uint64_t pause) {
    State& s = state();
    if (pause >= FlushBeforePause_us) flushTrace(s);
    if (s.virtualClock) {
        s.virtual_us += pause;
    } else {
        host::sleepFor_ns(pause * 1000u);
    }
}

}  // namespace

void setObserver(Observer observer, void* context) {
    State& s = state();
    s.observer = observer;
    s.observerContext = context;
}

void useVirtualClock(bool on) {
    State& s = state();
    if (on == s.virtualClock) return;
    // Carry the current reading over, so the clock never runs backwards.
    if (on) {
        s.virtual_us = clockNow(s);
    } else {
        s.realStart_us = host::monotonic_us() - s.virtual_us;
    }
    s.virtualClock = on;
}

std::uint64_t now_us() {
    return clockNow(state());
}

void setClockReadCost_us(std::uint64_t cost_us) {
    state().clockReadCost_us = cost_us;
}

void advanceVirtualClock_us(std::uint64_t delay_us) {
    State& s = state();
    if (s.virtualClock) s.virtual_us += delay_us;
}

std::uint64_t pinWriteCalls() {
    return state().pinWriteCalls;
}

void holdUpPass(std::uint64_t pass, std::uint64_t delay_us) {
    State& s = state();
    if (pass == 0) {
        s.lateCount = 0;
        s.slotWaits = 0;
        return;
    }
    if (s.lateCount < LatePassesMax) s.late[s.lateCount++] = LatePass{s.slotWaits + pass, delay_us};
}

void requestHold(std::uint64_t held_us) {
    hold(state(), held_us);
}

void requestImmediateStop(int signum) {
    host::noteImmediateStop(signum);
}

void clearImmediateStop() {
    host::clearImmediateStop();
}

}  // namespace sim

namespace hw {

using sim::Call;
using sim::flushTrace;

bool setUpPins(const int* /*outputs*/, std::size_t /*count*/) {
    sim::record(Call::wiringPiSetup);
    host::minimiseTimerSlack();
    return !sim::state().failWiringPi;
}

bool setUpServos(const int* /*lines*/, std::size_t /*count*/) {
    sim::record(Call::gpioInitialise);
    return !sim::state().failPigpio;
}

// CABLERIG_SIM_FAIL stands for the library backend's failures: its words.
SetUpFailure pinSetUpFailure() {
    return LibraryPinFailure;
}

SetUpFailure servoSetUpFailure() {
    return LibraryServoFailure;
}

// As with pigpio, the handler runs from a real signal handler: asynchronously,
// at any point of the main thread.
void hookStop(void (*onInterrupt)(int)) {
    sim::record(Call::gpioSetSignalFunc, SIGINT);
    host::hookInterruptBySigaction(onInterrupt);
}

// The Pi backend hooks these through pigpio too; the trace shows the SIGINT
// hook alone, since hookImmediateStop is not traced (hardware.h).
void hookImmediateStop() {
    host::hookImmediateStopBySigaction();
}

int immediateStopSignal() {
    return host::immediateStopSignal();
}

void makeOutput(int pin) {
    sim::record(Call::pinMode, pin, sim::TracedOutputMode);
}

void writePin(int pin, int level) {
    ++sim::state().pinWriteCalls;
    sim::record(Call::digitalWrite, pin, level);
}

void writePins(const PinLevel* writes, std::size_t count) {
    ++sim::state().pinWriteCalls;
    for (std::size_t i = 0; i < count; ++i) {
        sim::record(Call::digitalWrite, writes[i].pin, writes[i].level);
    }
}

void setServoWidth(int line, std::int32_t width_us) {
    sim::record(Call::gpioServo, line, width_us);
}

void release() {
    sim::record(Call::gpioTerminate);
}

void pause_us(std::uint32_t pause) {
    if (pause == 0) return;
    sim::record(Call::usleep, pause);
    sim::pause_us(pause);
}

void pause_s(std::uint32_t pause) {
    if (pause == 0) return;
    sim::record(Call::sleep, pause);
    sim::pause_us(std::uint64_t{pause} * sim::MicrosPerSecond);
}

std::uint64_t moveClock_us() {
    sim::State& s = sim::state();
    if (!s.virtualClock) return sim::clockNow(s);
    const std::uint64_t reading = s.virtual_us;
    s.virtual_us += s.clockReadCost_us;
    return reading;
}

std::uint64_t passClock_us() {
    return sim::clockNow(sim::state());
}

// Under the virtual clock nothing of this happens: no probe, so no priority,
// and no wait (the trace and the clock stay as they were without it). A run
// whose clock turns real after the start-up probes as a real run does.
int setUpRealTime() {
    const sim::State& s = sim::state();
    if (s.virtualClock && !s.realAfterStartUp) return 0;
    return host::probeRealTime();
}

// Under the virtual clock the wait moves the clock on to the first reading a
// loop spinning on moveClock_us would have made at or after the deadline
// (readings advance by clockReadCost_us), so the trace and every reading are
// those of the spinning loop, without its passes: a 100-second move costs its
// steps, not 10^8 passes.
// A pass that CABLERIG_SIM_LATE_PASS holds up ends its wait that much later,
// as when the machine takes the CPU away: on the virtual clock the clock
// jumps, on the real one the thread spins (not traced either way). A pass
// CABLERIG_SIM_HOLD names ends its wait with a hold requested.
void waitForSlot(std::uint64_t deadline_us) {
    sim::State& s = sim::state();
    const std::uint64_t late_us = sim::lateDelay_us(s);
    if (s.virtualClock) {
        s.virtual_us = sim::slotReading_us(s.virtual_us, deadline_us, s.clockReadCost_us);
        s.virtual_us += late_us;
        sim::holdAfterWait(s);
        return;
    }
    host::waitForSlot_us(s.realStart_us + deadline_us);
    if (late_us > 0) {
        const std::uint64_t until_us = host::monotonic_us() + late_us;
        while (host::monotonic_us() < until_us) {
        }
    }
    sim::holdAfterWait(s);
}

// The shared loop: its waits are the waits above, its writes and pauses are
// traced as every other call is.
PlayResult playWindow(const Window& window, PlayControl& control) {
    return host::playWindow(window, control);
}

// A hold the simulator made ends after its time with a resume, as SIGCONT
// ends it: on the virtual clock the clock jumps, the real one is slept
// through as a pause, which an abort or the immediate stop ends at once, as
// they end a hold (the hold then stays, as a signalled one does, until a
// resume). Every other hold waits for its resume as in every backend.
void waitWhileHeld() {
    sim::State& s = sim::state();
    if (s.holding && host::holdRequested()) {
        s.holding = false;
        sim::pause_us(s.heldFor_us);
        if (!commandCutShort()) host::noteControlSignal(ResumeSignal);
    }
    host::waitWhileHeld();
}

bool keepsStateFile() {
    return !sim::state().stateFileOff;
}

void flushOnIdle() {
    sim::State& s = sim::state();
    sim::flushTrace(s);
    if (s.hangAfter_us != 0 && host::monotonic_us() - s.realStart_us >= s.hangAfter_us) {
        // A controller that hangs, for the watchdog's tests: stuck for good
        // in a wait no pause of the seam makes (so nothing says it is alive),
        // deaf to every signal it catches; SIGKILL ends it.
        std::fprintf(stderr, "cablerig-sim: hanging now, as CABLERIG_SIM_HANG_AFTER_MS asks\n");
        for (;;) ::pause();
    }
    if (s.realAfterStartUp && s.virtualClock) sim::useVirtualClock(false);
}

const char* backendName() {
    return "sim";
}

// What the Pi backend does, call for call: every pin an output at its off level, every
// servo's pulses off, pigpio released. CABLERIG_SIM_FAIL makes a library
// fail here too, leaving its outputs unsafe.
std::size_t makeOutputsSafe(const int* outputs, const int* levels, std::size_t count,
                            const int* servoLines, std::size_t servoCount, SafeStep* steps) {
    const sim::State& s = sim::state();
    std::size_t n = 0;
    sim::record(Call::wiringPiSetup);
    for (std::size_t i = 0; i < count; ++i) {
        SafeStep& step = steps[n++];
        if (!s.failWiringPi) {
            sim::record(Call::pinMode, outputs[i], sim::TracedOutputMode);
            sim::record(Call::digitalWrite, outputs[i], levels[i]);
            sayPinSafe(step, outputs[i], levels[i]);
        } else {
            sayPinNotSafe(step, outputs[i]);
        }
    }
    sim::record(Call::gpioInitialise);
    for (std::size_t i = 0; i < servoCount; ++i) {
        SafeStep& step = steps[n++];
        if (!s.failPigpio) {
            sim::record(Call::gpioServo, servoLines[i], 0);
            sayServoOff(step, servoLines[i]);
        } else {
            sayServoNotStopped(step, servoLines[i], "gpioInitialise failed");
        }
    }
    if (!s.failPigpio) sim::record(Call::gpioTerminate);
    flushTrace(s);
    return n;
}

}  // namespace hw
