// cablerig-safe-outputs on the simulator: after a controller was killed
// with everything on, the program drives every output LOW (run-state pin
// first) and switches every servo's pulses off, as the trace shows, and
// says so; a library that cannot start leaves outputs unsafe, named, exit 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/sim_process.h"

namespace {

using simtest::Options;
using simtest::SimProcess;
using simtest::traceCalls;

Options safeOutputs(const std::string& fail = "") {
    Options o;
    o.binary = CABLERIG_SAFE_OUTPUTS_SIM_PATH;
    o.fail = fail;
    return o;
}

TEST(SafeOutputsProgram, AfterAKilledControllerEveryOutputGoesLowInTheTrace) {
    // A controller killed where everything is on: the run-state pin HIGH, a
    // coil energised, the servos pulsing.
    SimProcess controller;
    ASSERT_TRUE(controller.waitForStartUp());
    controller.sendSignal(SIGKILL);
    EXPECT_EQ(controller.wait(), -1);

    SimProcess safe(safeOutputs());
    ASSERT_EQ(safe.wait(), 0) << safe.errors();
    const std::vector<std::string> expected{
        "wiringPiSetup", "pinMode 26 1", "digitalWrite 26 0",  // run-state first: the drivers
                                                               // off
        "pinMode 24 1", "digitalWrite 24 0", "pinMode 25 1", "digitalWrite 25 0", "pinMode 30 1",
        "digitalWrite 30 0", "pinMode 21 1", "digitalWrite 21 0", "pinMode 22 1",
        "digitalWrite 22 0", "pinMode 23 1", "digitalWrite 23 0", "pinMode 15 1",
        "digitalWrite 15 0", "pinMode 16 1", "digitalWrite 16 0", "pinMode 1 1", "digitalWrite 1 0",
        "pinMode 4 1", "digitalWrite 4 0", "pinMode 13 1", "digitalWrite 13 0", "pinMode 14 1",
        "digitalWrite 14 0", "pinMode 12 1", "digitalWrite 12 0", "pinMode 3 1", "digitalWrite 3 0",
        "gpioInitialise", "gpioServo 16 0", "gpioServo 17 0", "gpioServo 27 0", "gpioTerminate"};
    EXPECT_EQ(traceCalls(safe.trace()), expected);
    EXPECT_NE(safe.output().find("cablerig-safe-outputs: wiringPi pin 26: LOW\n"),
              std::string::npos);
    EXPECT_NE(safe.output().find("cablerig-safe-outputs: all 18 outputs are safe\n"),
              std::string::npos)
        << safe.output();
    EXPECT_EQ(safe.errors(), "");
}

// Each library failure leaves its own outputs unsafe, named on standard
// error, and the other library's outputs are still made safe.
TEST(SafeOutputsProgram, ALibraryThatCannotStartLeavesItsOutputsNamedAsNotSafe) {
    struct Case {
        const char* fail;
        const char* named;      // on standard error
        const char* stillSafe;  // on standard output
        const char* notSafeCount;
    };
    for (const Case& c :
         {Case{"gpioInitialise", "NOT SAFE: servo GPIO 27: pulses NOT stopped: gpioInitialise",
               "wiringPi pin 26: LOW", "3 of 18 outputs are NOT safe"},
          Case{"wiringPiSetup",
               "NOT SAFE: wiringPi pin 26: not driven to its off level: wiringPiSetup",
               "servo GPIO 16: pulses off", "15 of 18 outputs are NOT safe"}}) {
        SimProcess safe(safeOutputs(c.fail));
        EXPECT_EQ(safe.wait(), 1) << c.fail;
        EXPECT_NE(safe.errors().find(c.named), std::string::npos) << safe.errors();
        EXPECT_NE(safe.errors().find(c.notSafeCount), std::string::npos) << safe.errors();
        EXPECT_NE(safe.output().find(c.stillSafe), std::string::npos) << safe.output();
    }
}

// The rig file of the working directory decides the pins and the
// run-state pin's off level, as it does for the controller; a refused file
// still gets the default rig's pins made safe, and says the whole is not.
TEST(SafeOutputsProgram, TheRigFileGivesThePinsAndARefusedOneIsNotSafe) {
    struct Case {
        const char* rigFile;
        int status;
        std::vector<std::string> firstCalls;  // after wiringPiSetup
        const char* errors;                   // "" for none
    };
    const Case cases[] = {
        // Drivers enabled by LOW on BCM 20 (wiringPi 28): off is HIGH.
        {"[run_state]\npin_bcm = 20\nactive_level = \"low\"\n",
         0,
         {"pinMode 28 1", "digitalWrite 28 1", "pinMode 24 1", "digitalWrite 24 0"},
         ""},
        {"[run_state]\nno_such_key = 1\n",
         1,
         {"pinMode 26 1", "digitalWrite 26 0", "pinMode 24 1", "digitalWrite 24 0"},
         "NOT SAFE: cablerig.toml is refused"},
    };
    for (const Case& c : cases) {
        Options o = safeOutputs();
        o.files = {{"cablerig.toml", c.rigFile}};
        SimProcess safe(o);
        EXPECT_EQ(safe.wait(), c.status) << safe.errors();
        const std::vector<std::string> calls = traceCalls(safe.trace());
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 5), c.firstCalls);
        if (*c.errors == '\0') {
            EXPECT_EQ(safe.errors(), "");
        } else {
            EXPECT_NE(safe.errors().find(c.errors), std::string::npos) << safe.errors();
        }
    }
}

}  // namespace
