// cablerig: the controller's entry point. No argument but --version (which
// prints the build's version and touches nothing); every other argument is
// ignored. The rig file cablerig.toml in the working directory, when there is
// one, describes the machine. docs/operation.md says what it does from start
// to stop.
#include <cstdio>
#include <cstring>

#include "commands/rig_file.h"
#include "common/rig.h"
#include "common/version.h"
#include "controller/controller.h"
#include "controller/directory_lock.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        // The name it was started by: one source, a binary per backend.
        const char* slash = std::strrchr(argv[0], '/');
        std::printf("%s %s\n", slash != nullptr ? slash + 1 : argv[0], cablerigVersion());
        return 0;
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
