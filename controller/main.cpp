// cablerig: the controller's entry point. No arguments, no configuration:
// docs/operation.md says what it does from start to stop.
#include <cstdio>

#include "controller/controller.h"
#include "controller/directory_lock.h"

int main() {
    // Line-buffered also into a pipe or a file, so a log behind a service
    // manager or tee shows each line as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Before any pin is touched: a second controller here stops at once (and
    // does not write over the first one's status).
    if (!lockWorkingDirectory()) return 1;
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
