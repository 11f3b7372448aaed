// The status file end to end, and the identity of command files: what a
// writer can read about the controller at each moment, and a new file on the
// inode of the one just run taken as the new command it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sim_process.h"
#include "support/sim_status.h"

using simtest::Options;
using simtest::SimProcess;
using simtest::status;
using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* StatusFile = "CablerigStatus.json";

using simtest::eventually;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(Status, SaysWhereTheMachineStandsAfterEachCommand) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    const Json atStart = status(sim);
    EXPECT_EQ(atStart["format"], 1);
    EXPECT_EQ(atStart["pid"], sim.pid());
    EXPECT_EQ(atStart["cables"], Json::array({50951, 50951, 50951}));
    EXPECT_EQ(atStart["commands"], Json::array());

    ASSERT_TRUE(sim.sendCommand("X,1000\r"));
    ASSERT_TRUE(sim.sendCommand("Servo4,-20\r"));
    ASSERT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 2; }));
    const Json s = status(sim);
    EXPECT_EQ(s["state"], "idle");
    EXPECT_GT(s["serial"].get<long>(), atStart["serial"].get<long>());
    EXPECT_EQ(s["commanded"], (Json{{"x", 1000}, {"y", 0}, {"z", 0}}));
    EXPECT_EQ(s["target"], nullptr);
    EXPECT_EQ(s["servos"], Json::array({90, 70, 90}));
    // The cable lengths of a completed move give back its target within a
    // few steps (they are truncated to whole steps).
    EXPECT_NEAR(s["cable_position"]["x"].get<double>(), 1000.0, 3.0);
    EXPECT_NEAR(s["cable_position"]["z"].get<double>(), 0.0, 3.0);
    ASSERT_EQ(s["commands"].size(), 2u);
    EXPECT_EQ(s["commands"][0]["line"], "Servo4,-20\r");  // newest first
    EXPECT_EQ(s["commands"][1]["line"], "X,1000\r");
    for (const Json& c : s["commands"]) EXPECT_EQ(c["result"], "done");
    EXPECT_EQ(s["stop"], nullptr);

    EXPECT_EQ(sim.stop(), 0);
    const Json end = status(sim);
    EXPECT_EQ(end["state"], "stopped");
    EXPECT_EQ(end["stop"]["reason"], "SIGINT: the orderly stop");
}

// Real pace, a dwell of a second per record, so each record can be seen.
// Each entry gives the line as written and its whole length: a NUL inside
// (which ends what the parser reads) and a line past the 128 bytes shown
// count in full.
TEST(Status, EachCommandGivesItsLineAndItsWholeLength) {
    struct Case {
        std::string written;
        std::string shown;
        std::size_t bytes;
    };
    const std::string longLine = "X,1" + std::string(196, ' ') + "\r";  // 200 bytes
    const Case cases[] = {
        {"X,1000\r", "X,1000\r", 7},
        {std::string("X,5\0Y,7\r", 8), std::string("X,5\0Y,7\r", 8), 8},
        {longLine, longLine.substr(0, 128), 200},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    for (const Case& c : cases) ASSERT_TRUE(sim.sendCommand(c.written));
    ASSERT_TRUE(eventually([&] { return status(sim)["commands"].size() == 3; }));
    const Json commands = status(sim)["commands"];  // newest first
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Json& entry = commands[2 - i];
        EXPECT_EQ(entry["line"], cases[i].shown);
        EXPECT_EQ(entry["line_bytes"], cases[i].bytes);
    }
}

TEST(Status, DuringAReplayCountsItsRecords) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;  // the self-test on the virtual clock
    options.files = {{"coordinates.rig",
                      "# three stops\n"
                      "100, 0, 0, 90, 90, 90, 1;\n"
                      "200, 0, 0, 90, 90, 90, 1;\n"
                      "300, 0, 0, 90, 90, 90, 1;\n"
                      "400, 0, 0, 90, 90\n"}};  // incomplete: not a record
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    sim.writeFile(".place.tmp", "REPLAY\r");
    ASSERT_EQ(std::rename(sim.path(".place.tmp").c_str(), sim.path(CommandFile).c_str()), 0);

    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(eventually(
        [&] {
            const Json s = status(sim);
            if (s.value("commands_done", 0) == 1) return true;
            if (s.contains("replay") && s["replay"].is_object()) {
                const std::pair<int, int> at{s["replay"]["record"], s["replay"]["records"]};
                if (seen.empty() || seen.back() != at) seen.push_back(at);
                EXPECT_EQ(s["state"], "replaying");
            }
            return false;
        },
        60s));
    const std::vector<std::pair<int, int>> expected = {{1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(seen, expected);
    const Json s = status(sim);
    EXPECT_EQ(s["replay"], nullptr);
    EXPECT_EQ(s["commanded"]["x"], 300);
    EXPECT_EQ(sim.stop(), 0);
}

// The last HIGH of a winch step pin in a trace, in us.
long lastStepPulse(const std::string& trace, int pin) {
    const std::string needle = " digitalWrite " + std::to_string(pin) + " 1\n";
    const auto at = trace.rfind(needle);
    if (at == std::string::npos) return -1;
    const auto lineStart = trace.rfind('\n', at);
    return std::stol(trace.substr(lineStart == std::string::npos ? 0 : lineStart + 1));
}

// A pass held up by the simulator: the move ends that much later, standard
// output is the same, standard error and the status say how late it was. A
// hold-up within a quarter slot is jitter, not a late pass.
TEST(Status, ALatePassIsReportedAtTheEndOfItsMove) {
    SimProcess onTime;
    Options options;
    options.environment = {{"CABLERIG_SIM_LATE_PASS", "10:3000,20:100"}};
    SimProcess late(options);
    for (SimProcess* sim : {&onTime, &late}) {
        ASSERT_TRUE(sim->waitForStartUp());
        ASSERT_TRUE(sim->sendCommand("X,1000\r"));
        ASSERT_TRUE(eventually([&] { return status(*sim).value("commands_done", 0) == 1; }));
    }
    const Json s = status(late);
    EXPECT_EQ(s["late_passes"],
              (Json{{"moves", 1},
                    {"passes", 1},
                    {"delay_us", 3000},
                    {"longest_us", 3000},
                    {"last_move", {{"passes", 1}, {"delay_us", 3000}, {"longest_us", 3000}}}}));
    EXPECT_EQ(status(onTime)["late_passes"]["passes"], 0);
    EXPECT_EQ(onTime.stop(), 0);
    EXPECT_EQ(late.stop(), 0);
    EXPECT_EQ(late.output(), onTime.output());
    EXPECT_EQ(onTime.errors(), "");
    EXPECT_EQ(late.errors(),
              "cablerig: timer too late in the move to X=1000, Y=0, Z=0: 1 pass more than 125 us "
              "late, 3000 us in all (the longest 3000 us); every axis waited together and the move "
              "ended 3000 us later\n");
    // The 100 us hold-up delays its own pass only; the 3000 us one every later step.
    EXPECT_EQ(lastStepPulse(late.trace(), 25) - lastStepPulse(onTime.trace(), 25), 3000);
}

// A raw writer deletes the file under way and writes the same command
// again: ext4 gives the new file the freed inode. When the first run ends,
// the controller must take the new file as a new command, not delete it
// unseen as the one it has just run.
TEST(Status, ANewFileOnTheInodeOfTheOneRunningIsANewCommand) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;  // the self-test on the virtual clock
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    const std::string path = sim.path(CommandFile);
    // Renamed into place, each whole: a file written in place could be
    // taken empty by a controller that is quicker than the writer.
    ASSERT_TRUE(sim.placeCommand("X,4000\r"));  // about 1.5 s
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_TRUE(sim.waitForOutput("Moving to X=4000"));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(sim.placeCommand("X,4000\r"));
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    ASSERT_TRUE(sim.waitForCommandTaken(30s));
    EXPECT_TRUE(sim.waitForOutput("Moving to X=8000"));
    EXPECT_EQ(count(sim.output(), "commandsLine='X,4000\r'"), 2u);
    EXPECT_EQ(sim.stop(), 0);
    // Where the inode was not reused the test shows less, but still holds.
    RecordProperty("inode_reused", second.st_ino == first.st_ino ? "yes" : "no");
}

// While a long move runs, the status shows the cable lengths the steps have
// made, several times a second: each look finds them further along, between
// where the move started and where it ends.
TEST(Status, ShowsTheLivePositionDuringALongMove) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    // About 7 s (14438 steps of the longest winch, cable 1 lengthening all
    // the way): four looks, each at a status rewritten since the last (every
    // 100 ms), fit in it however slowly a loaded machine shows the move.
    sim.writeFile(".move.tmp", "Z,-20000\r");
    ASSERT_EQ(std::rename(sim.path(".move.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "moving"; }));
    constexpr double Home = 50951.0;  // cable 1's length at home (steps)
    std::vector<double> seen;         // cable 1's length at each look
    for (int look = 0; look < 4; ++look) {
        const double last = seen.empty() ? Home : seen.back();
        Json now;
        ASSERT_TRUE(eventually([&] {
            now = status(sim);
            return now.value("state", "") != "moving" ||
                   (now.contains("cables") && now["cables"][0].get<double>() != last);
        }));
        ASSERT_EQ(now.value("state", ""), "moving") << "the move ended after " << look << " looks";
        seen.push_back(now["cables"][0].get<double>());
    }
    ASSERT_TRUE(sim.waitForCommandTaken(30s));
    ASSERT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 1; }));
    const double end = status(sim)["cables"][0].get<double>();
    double before = Home;
    for (double length : seen) {
        EXPECT_GT(length, before) << "the status did not follow the move";
        EXPECT_LT(length, end);
        before = length;
    }
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
