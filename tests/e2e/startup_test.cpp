// Start-up, main loop and shutdown, seen from outside: output, trace, exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/sim_process.h"

using simtest::SimProcess;

TEST(StartUp, PrintsGeometryAndSelfTestThenShutsDownOnSigint) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.output(), simtest::StartUpOutput);
}

// What the controller drives is recorded before its first pin, for the
// safe-output program after a crash; a record that cannot be written (here
// a directory holds its name) starts nothing: no pin is touched that a
// safe-output program would not know of.
TEST(StartUp, ARecordOfTheOutputsThatCannotBeWrittenTouchesNoPin) {
    char pattern[] = "/tmp/cablerig-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(mkdir((dir + "/CablerigOutputs.txt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/CablerigOutputs.txt/inside").c_str(), 0755), 0);
    {
        simtest::Options options;
        options.workingDirectory = dir;
        SimProcess sim(options);
        EXPECT_EQ(sim.wait(), 1);
        EXPECT_NE(sim.errors().find("cablerig: cannot record the outputs it is to drive in "
                                    "CablerigOutputs.txt"),
                  std::string::npos)
            << sim.errors();
        EXPECT_TRUE(simtest::traceCalls(sim.trace()).empty()) << sim.trace();
        EXPECT_EQ(sim.output(), "");
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
