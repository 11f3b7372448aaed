// Start-up, main loop and shutdown, seen from outside: output, trace, exit status.
#include <gtest/gtest.h>

#include "support/sim_process.h"

using simtest::SimProcess;

TEST(StartUp, PrintsGeometryAndSelfTestThenShutsDownOnSigint) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.output(), simtest::StartUpOutput);
}
