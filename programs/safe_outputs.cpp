// cablerig-safe-outputs: makes every output of the rig safe after a
// controller has ended, however it ended (kill -9, a crash, the
// out-of-memory killer, a watchdog's kill): every pin of the pin map driven
// LOW, the run-state pin first (it disables the stepper drivers; to HIGH
// where the rig's drivers are enabled by LOW), then the coils and the winch
// pins, and every servo's pulses stopped. The kernel
// keeps what a dead process left: Raspberry Pi kernels keep a released line
// driven at its last level, the PWM class keeps a channel exported and
// pulsing, pigpio's DMA keeps sending servo pulses. Each step is reported on
// standard output; running it again changes nothing. Exit status 0 when
// everything is safe, 1 when something is not (named on standard error), 2
// for a usage error; --version prints the build's version and touches
// nothing. Built once per backend: cablerig-safe-outputs (kernel),
// cablerig-safe-outputs-pi (wiringPi and pigpio), cablerig-safe-outputs-sim
// (traced as the simulator traces the controller). docs/operation.md has
// when it runs. What it drives is what the controller recorded in its
// working directory before it touched its first pin (CablerigOutputs.txt,
// commands/outputs_record.h), not the rig file on disk now, which may have
// been edited since: other pins, another run-state level.
#include <cstdio>
#include <cstring>
#include <string>

#include "actuators/pin_lists.h"
#include "commands/outputs_record.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "common/rig.h"
#include "common/version.h"
#include "hardware/hardware.h"

namespace {

constexpr const char* Name = "cablerig-safe-outputs";
constexpr int ExitSafe = 0;
constexpr int ExitNotSafe = 1;
constexpr int ExitUsage = 2;

// What is to be made safe, in the order it is done: the run-state pin first
// (it disables the stepper drivers), then every other pin, then the servo
// lines.
struct Plan {
    int pins[OutputPinCount] = {};
    int levels[OutputPinCount] = {};
    std::size_t pinCount = 0;
    int servos[AxisCount] = {};
    std::size_t servoCount = 0;
};

Plan planOf(const OutputsRecord& r) {
    Plan plan;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < r.pinCount; ++i) {
            if ((r.pins[i] == r.runStatePin) != (pass == 0)) continue;
            plan.pins[plan.pinCount] = r.pins[i];
            plan.levels[plan.pinCount++] = r.offLevels[i];
        }
    }
    for (std::size_t i = 0; i < r.servoCount; ++i) plan.servos[plan.servoCount++] = r.servoLines[i];
    return plan;
}

bool listsPin(const OutputsRecord& r, int pin, int level) {
    for (std::size_t i = 0; i < r.pinCount; ++i) {
        if (r.pins[i] == pin && r.offLevels[i] == level) return true;
    }
    return false;
}

bool listsServo(const OutputsRecord& r, int line) {
    for (std::size_t i = 0; i < r.servoCount; ++i) {
        if (r.servoLines[i] == line) return true;
    }
    return false;
}

// A record that cannot be trusted, or read only in part: what both its
// remains and the rig file on disk name, alike (each pin at the same off
// level), is all that can be made safe without a guess. The rest is
// reported and left as it is. Returns the outputs left.
std::size_t agreeWithRigFile(const OutputsRecord& remains, OutputsRecord& agreed) {
    OutputsRecord rigFile;
    if (loadRig(Name)) rigFile = outputsOfThisRig(hw::backendName());
    agreed = OutputsRecord{};
    agreed.runStatePin = remains.runStatePin >= 0 ? remains.runStatePin : rigFile.runStatePin;
    std::size_t left = 0;
    const auto leave = [&left](const char* what, int number, const char* why) {
        std::fprintf(stderr, "%s: NOT SAFE: %s %d: %s: left as it is\n", Name, what, number, why);
        ++left;
    };
    for (std::size_t i = 0; i < remains.pinCount; ++i) {
        if (listsPin(rigFile, remains.pins[i], remains.offLevels[i])) {
            agreed.pins[agreed.pinCount] = remains.pins[i];
            agreed.offLevels[agreed.pinCount++] = remains.offLevels[i];
        } else {
            leave("wiringPi pin", remains.pins[i],
                  "named by the record, not so by the rig file: its off level is not known");
        }
    }
    for (std::size_t i = 0; i < rigFile.pinCount; ++i) {
        if (!listsPin(agreed, rigFile.pins[i], rigFile.offLevels[i])) {
            leave("wiringPi pin", rigFile.pins[i],
                  "named by the rig file, not so by what remains of the record");
        }
    }
    for (std::size_t i = 0; i < remains.servoCount; ++i) {
        if (listsServo(rigFile, remains.servoLines[i])) {
            agreed.servoLines[agreed.servoCount++] = remains.servoLines[i];
        } else {
            leave("servo GPIO", remains.servoLines[i], "named by the record, not by the rig file");
        }
    }
    for (std::size_t i = 0; i < rigFile.servoCount; ++i) {
        if (!listsServo(agreed, rigFile.servoLines[i])) {
            leave("servo GPIO", rigFile.servoLines[i],
                  "named by the rig file, not by what remains of the record");
        }
    }
    return left;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        // The name it was started by: one source, a binary per backend.
        const char* slash = std::strrchr(argv[0], '/');
        std::printf("%s %s\n", slash != nullptr ? slash + 1 : argv[0], cablerigVersion());
        return ExitSafe;
    }
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: %s [--version]\n"
                     "Drives every output pin the controller of this directory drove to its\n"
                     "off level and stops every servo's pulses, after that controller has\n"
                     "ended in any way, as the controller recorded them in %s.\n"
                     "Exit status 0: all safe (or nothing was driven); 1: something is not\n"
                     "(said on standard error); 2: usage.\n",
                     Name, OutputsRecordFileName);
        return help ? ExitSafe : ExitUsage;
    }
    OutputsRecord record;
    std::string why;
    const OutputsRead read = readOutputsRecord(record, why);
    if (read == OutputsRead::Missing) {
        // The controller writes it before its first pin: without it, no
        // controller has driven anything from here.
        std::printf("%s: no controller has driven an output here (no %s): nothing to make safe\n",
                    Name, OutputsRecordFileName);
        return ExitSafe;
    }
    std::size_t left = 0;
    bool otherBackend = false;
    if (read == OutputsRead::Read) {
        std::printf(
            "%s: the outputs of the controller %ld (%s backend) as it recorded them in %s\n", Name,
            record.pid, record.backend, OutputsRecordFileName);
        otherBackend = std::strcmp(record.backend, hw::backendName()) != 0;
    } else {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "%s: NOT SAFE: %s cannot be %s (%s): which outputs the controller drove is "
                     "not known; only those that both what can be read of it and %s name alike "
                     "are made safe\n",
                     Name, OutputsRecordFileName,
                     read == OutputsRead::Untrusted ? "trusted" : "read whole", why.c_str(),
                     RigFileName);
        OutputsRecord agreed;
        left = agreeWithRigFile(record, agreed);
        record = agreed;
    }
    const Plan plan = planOf(record);
    hw::SafeStep steps[OutputPinCount + AxisCount];
    const std::size_t n = hw::makeOutputsSafe(plan.pins, plan.levels, plan.pinCount, plan.servos,
                                              plan.servoCount, steps);
    std::size_t unsafe = left;
    for (std::size_t i = 0; i < n; ++i) {
        std::printf("%s: %s\n", Name, steps[i].what);
        if (!steps[i].safe) ++unsafe;
    }
    std::fflush(stdout);
    if (otherBackend && plan.servoCount > 0) {
        // Its servo pulses came from another generator (pigpio's DMA, or the
        // PWM class) than this program stops.
        std::fprintf(stderr,
                     "%s: NOT SAFE: the controller ran the %s backend, this program is the %s "
                     "backend's: its servo pulses may go on; run the safe-output program of the "
                     "%s backend\n",
                     Name, record.backend, hw::backendName(), record.backend);
        unsafe += plan.servoCount;
    }
    const bool trusted = read == OutputsRead::Read;
    if (unsafe == 0 && trusted) {
        std::printf("%s: all %zu outputs are safe\n", Name, n);
        return ExitSafe;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!steps[i].safe) std::fprintf(stderr, "%s: NOT SAFE: %s\n", Name, steps[i].what);
    }
    if (unsafe > 0) {
        std::fprintf(stderr, "%s: %zu of %zu outputs are NOT safe\n", Name, unsafe, n + left);
    }
    if (!trusted) {
        std::fprintf(stderr,
                     "%s: NOT SAFE: %zu outputs were made safe, but without a record it can "
                     "trust it cannot know that they were all the controller drove\n",
                     Name, n - (unsafe - left));
    }
    return ExitNotSafe;
}
