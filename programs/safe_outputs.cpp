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
// when it runs. It reads the rig file cablerig.toml of its working
// directory, as the controller does, for the pins and the run-state level.
#include <cstdio>
#include <cstring>

#include "actuators/pin_lists.h"
#include "commands/rig_file.h"
#include "common/rig.h"
#include "common/version.h"
#include "hardware/hardware.h"

namespace {

constexpr const char* Name = "cablerig-safe-outputs";
constexpr int ExitSafe = 0;
constexpr int ExitNotSafe = 1;
constexpr int ExitUsage = 2;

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
                     "Drives every output pin of the rig LOW and stops every servo's pulses,\n"
                     "after a controller has ended in any way. Exit status 0: all safe;\n"
                     "1: something is not (said on standard error); 2: usage.\n",
                     Name);
        return help ? ExitSafe : ExitUsage;
    }
    // The pins of the rig in effect, as the controller read it from
    // cablerig.toml in this directory. A file that is refused now (edited
    // since the controller started?) cannot say which pins were driven: the
    // default rig's are made safe, and the whole is reported not safe.
    const bool rigRead = loadRig(Name);
    // The run-state pin first, at the level that disables the drivers (HIGH
    // for drivers enabled by LOW); every other pin LOW.
    const Rig& r = rig();
    const PinList all = outputPins();
    PinList ordered{{r.runStatePin}, 1};
    int levels[OutputPinCount] = {r.runStateActiveHigh ? hw::Low : hw::High};
    for (std::size_t i = 0; i < all.count; ++i) {
        if (all.pins[i] == r.runStatePin) continue;
        levels[ordered.count] = hw::Low;
        ordered.pins[ordered.count++] = all.pins[i];
    }
    const LineList servos = servoLines();
    hw::SafeStep steps[OutputPinCount + AxisCount];
    const std::size_t n =
        hw::makeOutputsSafe(ordered.pins, levels, ordered.count, servos.lines, servos.count, steps);
    std::size_t unsafe = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::printf("%s: %s\n", Name, steps[i].what);
        if (!steps[i].safe) ++unsafe;
    }
    if (!rigRead) {
        std::fprintf(stderr,
                     "%s: NOT SAFE: %s is refused (above): the default rig's pins were made "
                     "safe, the rig's own may be others\n",
                     Name, RigFileName);
        return ExitNotSafe;
    }
    if (unsafe == 0) {
        std::printf("%s: all %zu outputs are safe\n", Name, n);
        return ExitSafe;
    }
    std::fflush(stdout);
    for (std::size_t i = 0; i < n; ++i) {
        if (!steps[i].safe) std::fprintf(stderr, "%s: NOT SAFE: %s\n", Name, steps[i].what);
    }
    std::fprintf(stderr, "%s: %zu of %zu outputs are NOT safe\n", Name, unsafe, n);
    return ExitNotSafe;
}
