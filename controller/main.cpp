// cablerig: the controller's entry point. No arguments, no configuration:
// docs/operation.md says what it does from start to stop.
#include <cstdio>

#include "controller/controller.h"

int main() {
    // Line-buffered also into a pipe or a file, so a log behind a service
    // manager or tee shows each line as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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
