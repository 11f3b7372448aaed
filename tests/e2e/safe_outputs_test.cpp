// cablerig-safe-outputs on the simulator: after a controller was killed
// with everything on, the program drives every output the controller drove
// to its off level (run-state pin first) and switches every servo's pulses
// off, as the trace shows, and says so, whatever the rig file on disk says
// since; a library that cannot start leaves outputs unsafe, named, exit 1;
// a record it cannot trust or read whole is NOT SAFE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// The program in the directory a controller worked in.
Options safeOutputsIn(const std::string& directory) {
    Options o = safeOutputs();
    o.workingDirectory = directory;
    return o;
}

constexpr const char* RecordFile = "CablerigOutputs.txt";

// What the default rig's controller records before its first pin.
const char* const DefaultRecord =
    "cablerig-outputs 1\npid 4242\nbackend sim\nrun_state 26 high\n"
    "pin 24 low\npin 25 low\npin 30 low\npin 21 low\npin 22 low\npin 23 low\npin 26 low\n"
    "pin 15 low\npin 16 low\npin 1 low\npin 4 low\npin 13 low\npin 14 low\npin 12 low\n"
    "pin 3 low\nservo 16\nservo 17\nservo 27\nend\n";

// Every output of the default rig made safe, in order.
const std::vector<std::string> DefaultRigMadeSafe{
    "wiringPiSetup", "pinMode 26 1", "digitalWrite 26 0",  // run-state first: the
                                                           // drivers off
    "pinMode 24 1", "digitalWrite 24 0", "pinMode 25 1", "digitalWrite 25 0", "pinMode 30 1",
    "digitalWrite 30 0", "pinMode 21 1", "digitalWrite 21 0", "pinMode 22 1", "digitalWrite 22 0",
    "pinMode 23 1", "digitalWrite 23 0", "pinMode 15 1", "digitalWrite 15 0", "pinMode 16 1",
    "digitalWrite 16 0", "pinMode 1 1", "digitalWrite 1 0", "pinMode 4 1", "digitalWrite 4 0",
    "pinMode 13 1", "digitalWrite 13 0", "pinMode 14 1", "digitalWrite 14 0", "pinMode 12 1",
    "digitalWrite 12 0", "pinMode 3 1", "digitalWrite 3 0", "gpioInitialise", "gpioServo 16 0",
    "gpioServo 17 0", "gpioServo 27 0", "gpioTerminate"};

TEST(SafeOutputsProgram, AfterAKilledControllerEveryOutputGoesLowInTheTrace) {
    // A controller killed where everything is on: the run-state pin HIGH, a
    // coil energised, the servos pulsing.
    SimProcess controller;
    ASSERT_TRUE(controller.waitForStartUp());
    controller.sendSignal(SIGKILL);
    EXPECT_EQ(controller.wait(), -1);

    SimProcess safe(safeOutputsIn(controller.dir()));
    ASSERT_EQ(safe.wait(), 0) << safe.errors();
    EXPECT_EQ(traceCalls(safe.trace()), DefaultRigMadeSafe);
    EXPECT_NE(safe.output().find("cablerig-safe-outputs: wiringPi pin 26: LOW\n"),
              std::string::npos);
    EXPECT_NE(safe.output().find("cablerig-safe-outputs: all 18 outputs are safe\n"),
              std::string::npos)
        << safe.output();
    EXPECT_EQ(safe.errors(), "");
}

// The rig file changed after the controller started (to another valid
// one), then the controller killed: what it drove is made safe, as it
// recorded it before its first pin, not the pins or levels the file on disk
// names now. Read from the file, the real run-state pin stayed HIGH, an
// active-low one was driven to the level that enables the drivers, and two
// tilt coils stayed energised.
TEST(SafeOutputsProgram, WhatTheKilledControllerDroveIsMadeSafeNotWhatTheRigFileSaysSince) {
    struct Case {
        const char* name;
        const char* atStart;  // cablerig.toml when the controller starts ("" none)
        const char* since;    // cablerig.toml when the safe-output program runs
        std::vector<std::string> expected;
    };
    // An active-low run-state pin on BCM 20 (wiringPi 28): off is HIGH; the
    // other pins in the same order.
    std::vector<std::string> activeLow = DefaultRigMadeSafe;
    activeLow[1] = "pinMode 28 1";
    activeLow[2] = "digitalWrite 28 1";
    const Case cases[] = {
        {"the run-state pin moved", "", "[run_state]\npin_bcm = 20\n", DefaultRigMadeSafe},
        {"active_level low", "", "[run_state]\nactive_level = \"low\"\n", DefaultRigMadeSafe},
        {"the coil pins moved", "", "[tilt]\ncoil_pins_bcm = [20, 21, 24, 25, 4, 7, 8, 2]\n",
         DefaultRigMadeSafe},
        // The other way round: the file that said active-low is gone.
        {"an active-low run-state pin, the file removed",
         "[run_state]\npin_bcm = 20\nactive_level = \"low\"\n", "", activeLow},
    };
    for (const Case& c : cases) {
        Options o;
        if (*c.atStart != '\0') o.files = {{"cablerig.toml", c.atStart}};
        SimProcess controller(o);
        ASSERT_TRUE(controller.waitForStartUp()) << c.name;
        if (*c.since == '\0') {
            ASSERT_EQ(unlink(controller.path("cablerig.toml").c_str()), 0) << c.name;
        } else {
            controller.writeFile("cablerig.toml", c.since);
        }
        controller.sendSignal(SIGKILL);
        EXPECT_EQ(controller.wait(), -1);

        SimProcess safe(safeOutputsIn(controller.dir()));
        EXPECT_EQ(safe.wait(), 0) << c.name << ": " << safe.errors();
        EXPECT_EQ(traceCalls(safe.trace()), c.expected) << c.name;
        EXPECT_NE(safe.output().find("all 18 outputs are safe"), std::string::npos) << c.name;
    }
}

// No record: the controller writes it before it touches a pin, so no
// controller has driven anything from this directory, and nothing is.
TEST(SafeOutputsProgram, WithoutARecordNothingWasDrivenAndNothingIsTouched) {
    SimProcess safe(safeOutputs());
    EXPECT_EQ(safe.wait(), 0) << safe.errors();
    EXPECT_TRUE(traceCalls(safe.trace()).empty());
    EXPECT_NE(safe.output().find("no controller has driven an output here"), std::string::npos)
        << safe.output();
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
        Options o = safeOutputs(c.fail);
        o.files = {{RecordFile, DefaultRecord}};
        SimProcess safe(o);
        EXPECT_EQ(safe.wait(), 1) << c.fail;
        EXPECT_NE(safe.errors().find(c.named), std::string::npos) << safe.errors();
        EXPECT_NE(safe.errors().find(c.notSafeCount), std::string::npos) << safe.errors();
        EXPECT_NE(safe.output().find(c.stillSafe), std::string::npos) << safe.output();
    }
}

// A record that cannot be trusted (another user could have written it) or
// read whole: which outputs were driven is not known. What both its remains
// and the rig file name alike is made safe, the rest is named and left, and
// the whole is NOT SAFE.
TEST(SafeOutputsProgram, ARecordItCannotTrustOrReadWholeIsNotSafe) {
    const std::string record = DefaultRecord;
    struct Case {
        const char* name;
        std::string record;
        mode_t mode;
        const char* rigFile;        // "" for none
        std::size_t callsMadeSafe;  // the first ones of DefaultRigMadeSafe
        std::vector<const char*> errors;
    };
    const Case cases[] = {
        {"others may write it",
         record,
         0666,
         "",
         DefaultRigMadeSafe.size(),
         {"NOT SAFE: CablerigOutputs.txt cannot be trusted (others than its owner may write it "
          "(mode 666))",
          "18 outputs were made safe, but without a record it can trust it cannot know"}},
        // Up to the coils: the run-state and the winch pins remain.
        {"cut short",
         record.substr(0, record.find("pin 15 low")),
         0644,
         "",
         15,
         {"NOT SAFE: CablerigOutputs.txt cannot be read whole (it is not in its format, or cut "
          "short)",
          "NOT SAFE: wiringPi pin 15: named by the rig file, not so by what remains of the record",
          "NOT SAFE: servo GPIO 27: named by the rig file, not by what remains of the record",
          "11 of 18 outputs are NOT safe"}},
        // Which level is off for the run-state pin: the two say otherwise.
        {"the rig file disagrees",
         record,
         0666,
         "[run_state]\nactive_level = \"low\"\n",
         1,
         {"NOT SAFE: wiringPi pin 26: named by the record, not so by the rig file",
          "NOT SAFE: wiringPi pin 26: named by the rig file, not so by what remains"}},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/cablerig-safe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const auto put = [&dir](const char* name, const std::string& text, mode_t mode) {
            const std::string path = dir + "/" + name;
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(text.c_str(), f);
            std::fclose(f);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        };
        put(RecordFile, c.record, c.mode);
        if (*c.rigFile != '\0') put("cablerig.toml", c.rigFile, 0644);
        {
            SimProcess safe(safeOutputsIn(dir));
            EXPECT_EQ(safe.wait(), 1) << c.name;
            const std::vector<std::string> calls = traceCalls(safe.trace());
            const std::vector<std::string> pins(
                DefaultRigMadeSafe.begin(),
                DefaultRigMadeSafe.begin() + static_cast<long>(c.callsMadeSafe));
            ASSERT_GE(calls.size(), pins.size()) << c.name;
            EXPECT_EQ(std::vector<std::string>(calls.begin(),
                                               calls.begin() + static_cast<long>(pins.size())),
                      pins)
                << c.name;
            for (const char* error : c.errors) {
                EXPECT_NE(safe.errors().find(error), std::string::npos)
                    << c.name << ": " << error << "\n"
                    << safe.errors();
            }
        }
        for (const char* name : {RecordFile, "cablerig.toml"}) unlink((dir + "/" + name).c_str());
        EXPECT_EQ(rmdir(dir.c_str()), 0) << c.name;
    }
}

}  // namespace
