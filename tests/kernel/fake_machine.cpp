// cablerig-kernel-fake: the controller with the kernel backend on the fake
// kernel, for the end-to-end tests. The fake is set up from the environment
// before main runs:
//
//   CABLERIG_FAKE_BOARD=pi5|pi4|pi3|none   the machine (default pi5); none: a
//                                          machine without the pin controller
//   CABLERIG_FAKE_NO_SERVO=GPIO            the PWM chip of that GPIO is missing
//   CABLERIG_FAKE_DEVICE_TREE=DIR          DIR is the machine's device tree
//   CABLERIG_FAKE_ACTIVITY=FILE            every event of the fake kernel, as
//                                          it happens: "T WHAT" a line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardware/kernel.h"
#include "kernel/kernel_fake.h"

namespace {

kfake::Board boardFromEnvironment() {
    const char* name = std::getenv("CABLERIG_FAKE_BOARD");
    const std::string board = name != nullptr ? name : "pi5";
    kfake::Board b = board == "pi4"   ? kfake::raspberryPi4()
                     : board == "pi3" ? kfake::raspberryPi3()
                                      : kfake::raspberryPi5();
    if (board == "none") b.gpioChips = {{"gpiochip0", "gpio-mockup-A", 32}};
    if (const char* missing = std::getenv("CABLERIG_FAKE_NO_SERVO")) {
        const int gpio = std::atoi(missing);
        for (auto it = b.pwmChips.begin(); it != b.pwmChips.end(); ++it) {
            if (it->gpio == gpio) {
                b.pwmChips.erase(it);
                break;
            }
        }
    }
    return b;
}

const bool configured = [] {
    kfake::install(boardFromEnvironment());
    if (const char* tree = std::getenv("CABLERIG_FAKE_DEVICE_TREE")) {
        kfake::shareHostDirectory(tree);
        kernelhw::useDeviceTree(tree);
    }
    if (const char* path = std::getenv("CABLERIG_FAKE_ACTIVITY")) {
        if (std::FILE* log = std::fopen(path, "w")) {
            kfake::logTo(log);
        } else {
            std::fprintf(stderr, "cablerig-kernel-fake: cannot write %s\n", path);
        }
    }
    return true;
}();

}  // namespace
