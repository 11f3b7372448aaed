// What one run leaves the next, end to end through cablerig-sim: the
// position saved in the state file, a warning and an unconfirmed position
// after a run that ended away from home or was killed in a command, the
// confirmation by a winch jog, and a command file a killed controller had
// taken set aside instead of run a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/sim_process.h"

using simtest::eventually;
using simtest::Options;
using simtest::SimProcess;
using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* SetAsideFile = "CablerigCommands.interrupted.txt";
constexpr const char* StatusFile = "CablerigStatus.json";
constexpr const char* StateFile = "CablerigState.txt";
constexpr const char* PositionsFile = "coordinates.rig";

Json status(const SimProcess& sim) {
    Json s = Json::parse(sim.readFile(StatusFile), nullptr, false);
    return s.is_object() ? s : Json::object();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A working directory that outlives the controllers started in it.
struct SharedDirectory {
    std::string path;
    SharedDirectory() {
        char pattern[] = "/tmp/cablerig-restart-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~SharedDirectory() { std::system(("rm -rf '" + path + "'").c_str()); }
    Options options(bool realPace = false) const {
        Options o;
        o.workingDirectory = path;
        o.virtualClock = !realPace;
        o.realAfterStartUp = realPace;
        return o;
    }
};

void place(const SimProcess& sim, const std::string& bytes) {
    sim.writeFile(".place.tmp", bytes);
    ASSERT_EQ(std::rename(sim.path(".place.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
}

TEST(Restart, AfterARunThatEndedAtHomeNothingIsSaid) {
    SharedDirectory dir;
    {
        SimProcess first(dir.options());
        ASSERT_TRUE(first.waitForStartUp());
        ASSERT_TRUE(first.sendCommand("X,1000\r"));
        ASSERT_TRUE(first.sendCommand("INIT\r"));
        EXPECT_EQ(first.stop(), 0);
    }
    SimProcess second(dir.options());
    ASSERT_TRUE(second.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
    EXPECT_EQ(second.errors(), "");
    EXPECT_EQ(status(second)["position"]["confirmed"], true);
    EXPECT_EQ(second.output(), simtest::StartUpOutput);
}

// The state file holds the exact position the run ended at; the next run
// says where that was, assumes home (as the homing procedure does), and
// keeps the position unconfirmed until a winch jog, whichever, confirms it.
// Other commands leave it unconfirmed.
TEST(Restart, AfterARunThatEndedAwayFromHomeThePositionIsUnconfirmedUntilAWinchJog) {
    struct Case {
        const char* command;
        bool confirms;
    };
    const Case cases[] = {
        {"M1,0\r", true},   {"M3,-25\r", true}, {"P1,4\r", false},
        {"STORE\r", false}, {"X,10\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        SharedDirectory dir;
        {
            SimProcess first(dir.options());
            ASSERT_TRUE(first.waitForStartUp());
            ASSERT_TRUE(first.sendCommand("X,4000\r"));
            ASSERT_TRUE(first.sendCommand("P2,6\r"));
            const Json before = status(first);
            EXPECT_EQ(first.stop(), 0);
            const std::string saved = first.readFile(StateFile);
            const Json cables = before["cables"];
            EXPECT_TRUE(contains(saved, "cables " + std::to_string(cables[0].get<long>()) + " " +
                                            std::to_string(cables[1].get<long>()) + " " +
                                            std::to_string(cables[2].get<long>()) + "\n"))
                << saved;
            EXPECT_TRUE(contains(saved, "commanded 4000 0 0\n")) << saved;
        }
        SimProcess second(dir.options());
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        EXPECT_TRUE(contains(second.errors(), "ended away from home: cables 53914, 51108, 48139"))
            << second.errors();
        EXPECT_TRUE(contains(second.errors(), "X=48.6, Y=0.0, Z=0.0 mm")) << second.errors();
        EXPECT_TRUE(contains(second.errors(), "this run assumes the effector at home"));
        // Standard output is that of any start: the home lengths.
        EXPECT_EQ(second.output(), simtest::StartUpOutput);
        Json s = status(second);
        EXPECT_EQ(s["position"]["confirmed"], false);
        EXPECT_EQ(s["cables"], Json::array({50951, 50951, 50951}));

        ASSERT_TRUE(second.sendCommand(c.command));
        s = status(second);
        EXPECT_EQ(s["position"]["confirmed"], c.confirms);
        // What the state file keeps: the next start knows it as well.
        EXPECT_TRUE(
            contains(second.readFile(StateFile), c.confirms ? "confirmed 1\n" : "confirmed 0\n"));
    }
}

// kill -9 in the middle of a move, a replay's move and a replay's dwell: the
// command file the killed controller had taken is never run again. The next
// controller says so, moves it aside, lists it as interrupted, and takes
// the position for unconfirmed; a new command runs as usual.
TEST(Restart, ACommandAKilledControllerTookIsNotRunAgain) {
    struct Case {
        const char* name;
        const char* command;
        const char* stateUnderWay;  // the status's doing when the kill comes
    };
    const Case cases[] = {
        {"a move", "X,4000\r", "the move to X=4000"},
        {"a replay's move", "REPLAY\r", "record 2 of 2 of the replay: the move"},
        {"a replay's dwell", "REPLAY\r", "record 1 of 2 of the replay: the dwell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedDirectory dir;
        Options options = dir.options(true);
        options.files = {
            {PositionsFile, "   4000, 0, 0, 90, 90, 90, 2;\n      0, 0, 0, 90, 90, 90, 0;\n"}};
        {
            SimProcess first(options);
            ASSERT_TRUE(first.waitForStartUp());
            place(first, c.command);
            ASSERT_TRUE(eventually(
                [&] { return contains(status(first).value("doing", ""), c.stateUnderWay); }, 20s));
            first.sendSignal(SIGKILL);
            first.wait();
        }
        ASSERT_TRUE(std::ifstream(dir.path + "/" + CommandFile).good())
            << "the killed controller had not deleted its command file";
        options.files.clear();
        options.virtualClock = true;
        options.realAfterStartUp = false;
        SimProcess second(options);
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        EXPECT_FALSE(second.exists(CommandFile));
        EXPECT_EQ(second.readFile(SetAsideFile), c.command);
        EXPECT_TRUE(contains(second.errors(), "which the last controller (process"))
            << second.errors();
        EXPECT_TRUE(
            contains(second.errors(), "not run again; moved to " + std::string(SetAsideFile)));
        EXPECT_TRUE(contains(second.errors(), "cablerig: the last run (process"));
        const Json s = status(second);
        ASSERT_EQ(s["commands"].size(), 1u);
        EXPECT_EQ(s["commands"][0]["line"], c.command);
        EXPECT_EQ(s["commands"][0]["result"], "interrupted");
        EXPECT_EQ(s["position"]["confirmed"], false);
        EXPECT_EQ(simtest::afterStartUp(second.output()), "") << "something ran";

        ASSERT_TRUE(second.sendCommand("M2,0\r"));
        ASSERT_TRUE(second.sendCommand("Y,50\r"));
        EXPECT_TRUE(contains(second.output(), "Moving to X=0, Y=50, Z=0"));
        EXPECT_EQ(status(second)["position"]["confirmed"], true);
    }
}

// With resume_at_saved_position, a run that ended cleanly hands its exact
// position to the next; one killed in the middle of a move does not (where
// it stopped is not known), and the next starts unconfirmed at home.
TEST(Restart, ARigWhoseWinchesHoldResumesAtTheSavedPosition) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed during a move" : "ended cleanly");
        SharedDirectory dir;
        Options options = dir.options(killed);
        options.files = {{"cablerig.toml", "[position]\nresume_at_saved_position = true\n"}};
        Json before;
        {
            SimProcess first(options);
            ASSERT_TRUE(first.waitForStartUp());
            if (killed) {
                place(first, "X,8000\r");
                ASSERT_TRUE(
                    eventually([&] { return status(first).value("state", "") == "moving"; }));
                std::this_thread::sleep_for(300ms);
                first.sendSignal(SIGKILL);
                first.wait();
            } else {
                ASSERT_TRUE(first.sendCommand("X,4000\r"));
                ASSERT_TRUE(first.sendCommand("Servo3,-30\r"));
                before = status(first);
                EXPECT_EQ(first.stop(), 0);
            }
        }
        options.files.clear();
        options.virtualClock = true;
        options.realAfterStartUp = false;
        SimProcess second(options);
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        const Json s = status(second);
        if (killed) {
            EXPECT_EQ(s["cables"], Json::array({50951, 50951, 50951}));
            EXPECT_EQ(s["position"]["confirmed"], false);
            EXPECT_TRUE(contains(second.errors(), "in the middle of a move")) << second.errors();
            continue;
        }
        EXPECT_TRUE(contains(second.errors(), "cablerig: resuming at the position the last run"))
            << second.errors();
        EXPECT_EQ(s["position"]["confirmed"], true);
        EXPECT_EQ(s["cables"], before["cables"]);
        EXPECT_EQ(s["commanded"], before["commanded"]);
        EXPECT_EQ(s["servos"], before["servos"]);
        ASSERT_TRUE(second.sendCommand("X,10\r"));
        EXPECT_TRUE(contains(second.output(), "Moving to X=4010, Y=0, Z=0, Servo3=60"));
        EXPECT_EQ(second.stop(), 0);
    }
}

}  // namespace
