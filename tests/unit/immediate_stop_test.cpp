// The immediate stop in-process, on the virtual clock: a move ends at its
// next step in either phase and keeps its position exact, and a command file
// taken when the stop has already arrived is not run and stays in place.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/command_file.h"
#include "hardware/sim.h"
#include "motion/move.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

// Counts step pulses of the three winches and requests the stop at the
// stopAt-th of them.
struct PulseCounter {
    int stopAt = 0;
    int pulses = 0;
    int afterStop = 0;
    static void observe(const sim::Event& e, void* context) {
        auto* self = static_cast<PulseCounter*>(context);
        const bool stepHigh =
            e.call == sim::Call::digitalWrite && e.b == 1 && (e.a == 25 || e.a == 21 || e.a == 23);
        if (!stepHigh) return;
        if (self->pulses >= self->stopAt) ++self->afterStop;
        ++self->pulses;
        if (self->pulses == self->stopAt) sim::requestImmediateStop(SIGTERM);
    }
};

class ImmediateStop : public RigTest {
  protected:
    void TearDown() override {
        sim::clearImmediateStop();
        RigTest::TearDown();
    }
};

struct PhaseCase {
    const char* phase;
    std::uint64_t readCost_us;  // large: every pass is late and shifts the phase clock
};

TEST_F(ImmediateStop, AMoveEndsAtItsNextStepInEitherPhase) {
    const PhaseCase cases[] = {{"timed", 1}, {"late passes", 400000}};
    for (const PhaseCase& c : cases) {
        SCOPED_TRACE(c.phase);
        rigtest::resetMachine();
        sim::clearImmediateStop();
        sim::setClockReadCost_us(c.readCost_us);
        PulseCounter counter;
        counter.stopAt = 200;
        sim::setObserver(&PulseCounter::observe, &counter);
        Outcome outcome = Outcome::Done;
        const std::string out = captureOutput([&] {
            outcome = MoveToCoordinates(Pose{8230, 0, 0, {90, 90, 90}});
        });
        sim::setObserver(nullptr, nullptr);

        EXPECT_EQ(outcome, Outcome::Stopped);
        EXPECT_EQ(counter.pulses, counter.stopAt + counter.afterStop);
        // The timed pass under way may still step the other two winches;
        // nothing steps after it.
        EXPECT_LE(counter.afterStop, 2);
        EXPECT_EQ(currentX, 0);  // not reached: the last completed target stays
        const double moved = (length1 - 50951) - (length3 - 50951);
        EXPECT_NE(moved, 0.0);
        EXPECT_EQ(out.find("length1New="), std::string::npos) << "nothing left to settle";
    }
}

// A command file met when the stop has already arrived (between its poll
// and its first command): nothing of it runs, it stays for the next start,
// and the status says so.
TEST_F(ImmediateStop, ACommandFileThatDidNotStartStaysInPlace) {
    char pattern[] = "/tmp/cablerig-stop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    { std::ofstream("CablerigCommands.txt", std::ios::binary) << "X,100\r"; }

    sim::requestImmediateStop(SIGTERM);
    ServiceResult result = ServiceResult::Idle;
    const std::string out = captureOutput([&] { result = serviceCommandFile(); });
    EXPECT_EQ(result, ServiceResult::Stopped);
    EXPECT_EQ(out, "commandsLine='X,100\r'\n");  // taken and echoed, not moved
    EXPECT_TRUE(calls.empty());
    std::ifstream command("CablerigCommands.txt", std::ios::binary);
    std::stringstream bytes;
    bytes << command.rdbuf();
    EXPECT_EQ(bytes.str(), "X,100\r");
    std::ifstream statusFile("CablerigStatus.json");
    std::stringstream status;
    status << statusFile.rdbuf();
    EXPECT_NE(status.str().find("\"result\": \"not started\""), std::string::npos) << status.str();

    ASSERT_EQ(chdir(previous), 0);
    const std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
