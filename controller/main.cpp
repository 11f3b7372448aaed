// cablerig: the controller's entry point. It takes no argument but --version
// (which prints the build's version), --help (the usage) and --queue (serve
// the motion queue's channel too): the first two are answered before
// anything else, and touch no pin, no file and (in the simulator) no trace. Any other argument that
// starts with '-' is refused with the usage, as early (exit status 2); other arguments are ignored.
// The rig file cablerig.toml in the working directory, when there is one,
// describes the machine. docs/operation.md says what it does from start to
// stop.
#include <cstdio>
#include <cstring>

#include "commands/rig_file.h"
#include "common/rig.h"
#include "common/version.h"
#include "controller/controller.h"
#include "controller/directory_lock.h"

namespace {

constexpr int ExitUsage = 2;

void printUsage(std::FILE* to, const char* name) {
    std::fprintf(to,
                 "Usage: %s [--help | --version] [--queue]\n"
                 "The cablerig controller: drives the rig from the command file\n"
                 "CablerigCommands.txt in the working directory and reports in\n"
                 "CablerigStatus.json there; cablerig.toml there, when present, describes\n"
                 "the rig. Started, it sets up the pins at once and runs the tilt self-test.\n"
                 "SIGINT stops it after the command under way, SIGTERM at once.\n"
                 "  --queue    also serve the motion queue's channel CablerigQueue.sock\n"
                 "             there (G-code senders through cablerig-gcode, cablerig-send\n"
                 "             --path)\n"
                 "  --help     show this help and exit\n"
                 "  --version  show the version and exit\n"
                 "Exit status: 0 an orderly stop; 1 start-up failed; 2 usage error;\n"
                 "128+n the immediate stop by signal n (docs/operation.md).\n",
                 name);
}

}  // namespace

int main(int argc, char** argv) {
    // The name it was started by: one source, a binary per backend.
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const char* name = slash != nullptr ? slash + 1 : argc > 0 ? argv[0] : "cablerig";
    // Every option before anything else: a mistyped one must not start a
    // controller that moves motors.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        if (std::strcmp(argv[i], "--queue") == 0) {
            serveQueue = true;
            continue;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, cablerigVersion());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout, name);
            return 0;
        }
        std::fprintf(stderr, "%s: unknown option '%s'\n", name, argv[i]);
        printUsage(stderr, name);
        return ExitUsage;
    }
    // Line-buffered also into a pipe or a file, so a log behind a service
    // manager or tee shows each line as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Before any pin is touched: a second controller here stops at once (and
    // does not write over the first one's status).
    if (!lockWorkingDirectory()) return 1;
    // The rig, before any hardware call: a refused rig file has touched no pin.
    if (!loadRig("cablerig")) return 1;
    // The rig file's idle wait, where it names another than the compiled one
    // (a build may have chosen its own before main: the tests' busy poll).
    if (rig().idleWait != IdleWaitSetting) idleSettings.wait = rig().idleWait;
    switch (startUp()) {
        case StartUpResult::LibraryFailed:
            return libraryFailed();
        case StartUpResult::Ready:
            mainLoop();
            break;
        case StartUpResult::Stopped:
            break;
    }
    return shutDown();
}
