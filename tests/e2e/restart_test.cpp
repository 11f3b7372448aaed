// What one run leaves the next, end to end through cablerig-sim: the
// position saved in the state file, a warning and an unconfirmed position
// after a run that ended away from home or was killed in a command, the
// confirmation by a winch jog, and a command file a killed controller had
// taken set aside instead of run a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/sim_process.h"
#include "support/sim_status.h"

using simtest::contains;
using simtest::eventually;
using simtest::Options;
using simtest::SimProcess;
using simtest::status;
using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* SetAsideFile = "CablerigCommands.interrupted.txt";
constexpr const char* StatusFile = "CablerigStatus.json";
constexpr const char* StateFile = "CablerigState.txt";
constexpr const char* PositionsFile = "coordinates.rig";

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

void writeIn(const SharedDirectory& dir, const std::string& name, const std::string& bytes) {
    std::ofstream out(dir.path + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readIn(const SharedDirectory& dir, const std::string& name) {
    std::ifstream in(dir.path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// text with the first line that starts with key replaced by line.
std::string withLine(const std::string& text, const std::string& key, const std::string& line) {
    const std::size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos) return text + "(no line " + key + ")";
    const std::size_t end = text.find('\n', at + 1);
    return text.substr(0, at + 1) + line + text.substr(end);
}

// The state file a run leaves that ends in order with the effector at home
// (made once: a start and a stop on the virtual clock).
const std::string& stateAtHome() {
    static const std::string state = [] {
        SharedDirectory dir;
        SimProcess first(dir.options());
        if (!first.waitForStartUp() || first.stop() != 0) return std::string();
        return first.readFile(StateFile);
    }();
    return state;
}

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
        // (its record of the command's end may follow the command file's removal)
        EXPECT_TRUE(eventually(
            [&] {
                return contains(second.readFile(StateFile),
                                c.confirms ? "confirmed 1\n" : "confirmed 0\n");
            },
            60s))
            << second.readFile(StateFile);
    }
}

// Where the last run ended, and the jogs back home from there: each winch by
// the difference between its home length and the cable's saved length (a
// negative jog shortens), the tilt motor the move turned back to zero. In
// standard error and in the status, which the sender and the pendant show.
TEST(Restart, AfterARunThatEndedAwayFromHomeTheJogsHomeAreNamed) {
    SharedDirectory dir;
    Json before;
    {
        SimProcess first(dir.options());
        ASSERT_TRUE(first.waitForStartUp());
        ASSERT_TRUE(first.sendCommand("X,4000\r"));
        before = status(first);
        EXPECT_EQ(first.stop(), 0);
    }
    SimProcess second(dir.options());
    ASSERT_TRUE(second.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
    const Json now = status(second);
    std::string jogs;
    for (std::size_t i = 0; i < 3; ++i) {
        const long n = now["cables"][i].get<long>() - before["cables"][i].get<long>();
        ASSERT_NE(n, 0);
        jogs += "M" + std::to_string(i + 1) + "," + std::to_string(n) + " ";
    }
    // Tilt P2 follows X; P1 stays at zero and needs no jog.
    ASSERT_EQ(before["tilt"][0].get<long>(), 0);
    ASSERT_NE(before["tilt"][1].get<long>(), 0);
    jogs += "P2," + std::to_string(-before["tilt"][1].get<long>());
    const std::string back = "if nothing has moved since, the jogs " + jogs +
                             " (cables -36.0, -1.9, +34.2 mm) take it home";
    EXPECT_TRUE(contains(second.errors(), back)) << second.errors();
    const std::string why = now["position"]["why"].get<std::string>();
    EXPECT_TRUE(contains(why,
                         "the last run ended away from home, where its cables put the "
                         "effector at X=48.6, Y=0.0, Z=0.0 mm"))
        << why;
    EXPECT_TRUE(contains(why, back)) << why;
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
                [&] { return contains(status(first).value("doing", ""), c.stateUnderWay); }, 60s));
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

// A state file that cannot be read exactly, or that another user could have
// written, says nothing of the last run: not where it left the effector, nor
// whether it finished the command it took. The command file left in place
// (here the X,15000 a killed controller would have been running) is set
// aside unrun, the position is unconfirmed, and standard error says why.
TEST(Restart, AStateThatCannotBeTakenAtItsWordSetsTheCommandFileAside) {
    const std::string good = stateAtHome();
    ASSERT_TRUE(contains(good, "cablerig-state 2\n") && contains(good, "\nended 1\n")) << good;
    std::string crlf;
    for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string large;
    while (large.size() < 1000000) large += good;
    struct Case {
        const char* name;
        std::string state;  // written as the state file, unless a kind below says otherwise
        std::string why;    // in the message
        bool link = false;
        bool directory = false;
        bool otherOwner = false;  // as root: the file given to nobody
        mode_t mode = 0644;
    };
    const std::size_t cables = good.find("\ncables ");
    const Case cases[] = {
        {"truncated at a line's end", good.substr(0, cables + 1), "line 6 is not as"},
        {"half-written", good.substr(0, cables + 10), "line 6 is not as"},
        {"empty", "", "it is empty"},
        {"garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0 binary",
                     16),
         "line 1 is not as"},
        {"CRLF line ends", crlf, "line 1 is not as"},
        {"1 MB", large, "larger (" + std::to_string(large.size()) + " bytes)"},
        {"a newer format", "cablerig-state 3" + good.substr(good.find('\n')),
         "its format 3 is not one this controller knows"},
        {"a cable of inf", withLine(good, "cables", "cables inf 50951 50951"), "line 6 is not as"},
        {"a cable of 1e300", withLine(good, "cables", "cables 1e300 50951 50951"),
         "line 6 is not as"},
        {"a servo of nan", withLine(good, "servos", "servos nan 90 90"), "line 9 is not as"},
        {"a commanded 2^31", withLine(good, "commanded", "commanded 2147483648 0 0"),
         "line 10 is not as"},
        {"a phase of 4", withLine(good, "phases", "phases 4 0"), "line 8 is not as"},
        {"a symbolic link", good, "it is a symbolic link", true},
        {"a directory", "", "it is a directory", false, true},
        {"writable by the group", good, "lets other users write it", false, false, false, 0664},
        {"another user's", good, "belongs to user 65534", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) continue;  // only root can give a file away
        SharedDirectory dir;
        const std::string state = dir.path + "/" + StateFile;
        if (c.link) {
            writeIn(dir, "elsewhere.txt", c.state);
            ASSERT_EQ(symlink("elsewhere.txt", state.c_str()), 0);
        } else if (c.directory) {
            ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
        } else {
            writeIn(dir, StateFile, c.state);
            ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
            }
        }
        writeIn(dir, CommandFile, "X,15000\r");
        SimProcess second(dir.options());
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        EXPECT_TRUE(contains(second.errors(),
                             "cablerig: CablerigState.txt cannot be taken at its "
                             "word ("))
            << second.errors();
        EXPECT_TRUE(contains(second.errors(), c.why)) << second.errors();
        EXPECT_TRUE(contains(second.errors(),
                             "CablerigCommands.txt holds 'X,15000\\r', which the last controller "
                             "may have taken"))
            << second.errors();
        EXPECT_EQ(simtest::afterStartUp(second.output()), "") << "something ran";
        EXPECT_FALSE(second.exists(CommandFile));
        EXPECT_EQ(readIn(dir, SetAsideFile), "X,15000\r");
        const Json s = status(second);
        ASSERT_EQ(s["commands"].size(), 1u);
        EXPECT_EQ(s["commands"][0]["result"], "interrupted");
        EXPECT_EQ(s["position"]["confirmed"], false);
        EXPECT_EQ(s["position"]["why"], "the state file of the last run cannot be read");
        EXPECT_EQ(second.stop(), 0);
        // The run's own state replaces it: the next start reads it.
        if (!c.directory) {
            EXPECT_TRUE(contains(readIn(dir, StateFile), "\nended 1\n"));
        }
    }
}

// A state file of another boot whose run did not end in order was left by a
// power cut or a reset: its last versions may never have reached the disk,
// so a command file under the name may be one that run took after them, and
// is set aside. A run that ended in order, before the reboot or in this
// boot, is known: a command file it left was never taken, and runs.
TEST(Restart, AfterAPowerCutTheCommandFileIsSetAsideAndThePositionUnconfirmed) {
    const std::string good = stateAtHome();
    const std::string otherBoot =
        withLine(good, "boot", "boot 00000000-0000-4000-8000-000000000000");
    struct Case {
        const char* name;
        std::string state;
        bool runs;
    };
    const Case cases[] = {
        {"another boot, ended in order", otherBoot, true},
        {"another boot, cut off", withLine(otherBoot, "ended", "ended 0"), false},
        {"this boot, killed between commands", withLine(good, "ended", "ended 0"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedDirectory dir;
        writeIn(dir, StateFile, c.state);
        writeIn(dir, CommandFile, "X,15000\r");
        SimProcess second(dir.options());
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        ASSERT_TRUE(second.waitForCommandTaken(10s));
        EXPECT_EQ(contains(second.output(), "Moving to X=15000"), c.runs) << second.output();
        EXPECT_EQ(second.exists(SetAsideFile), !c.runs);
        const Json s = status(second);
        EXPECT_EQ(s["position"]["confirmed"], c.runs);
        if (!c.runs) {
            EXPECT_TRUE(contains(second.errors(), "the machine was reset or lost power"))
                << second.errors();
            EXPECT_EQ(s["position"]["why"], "the last run was cut off by a reset or a power cut");
        }
        EXPECT_EQ(second.stop(), 0);
    }
}

// A controller killed in its start-up self-test, which steps the tilt
// motors: the next start does not take the last run's at-home for this one.
TEST(Restart, AKillDuringTheSelfTestLeavesThePositionUnconfirmed) {
    SharedDirectory dir;
    writeIn(dir, StateFile, stateAtHome());
    {
        Options options = dir.options();
        options.virtualClock = false;  // the self-test at real pace
        SimProcess first(options);
        ASSERT_TRUE(first.waitForOutput("Moving P1 20\n", 20s));
        std::this_thread::sleep_for(100ms);  // some of its 20 ms steps
        first.sendSignal(SIGKILL);
        first.wait();
    }
    SimProcess second(dir.options());
    ASSERT_TRUE(second.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
    EXPECT_TRUE(contains(second.errors(), "ended in the middle of the start-up self-test"))
        << second.errors();
    EXPECT_EQ(status(second)["position"]["confirmed"], false);
    EXPECT_EQ(second.stop(), 0);
}

// With resume_at_saved_position, only a position this rig can have, saved
// under this rig, is taken over; otherwise the run starts at home,
// unconfirmed, and says why, and a relative move is one of its own size.
TEST(Restart, OnlyAPositionOfThisRigIsResumed) {
    const std::string resume = "[position]\nresume_at_saved_position = true\n";
    SharedDirectory origin;
    std::string saved;
    {
        Options options = origin.options();
        options.files = {{"cablerig.toml", resume}};
        SimProcess first(options);
        ASSERT_TRUE(first.waitForStartUp());
        ASSERT_TRUE(first.sendCommand("X,4000\r"));
        ASSERT_EQ(first.stop(), 0);
        saved = first.readFile(StateFile);
    }
    struct Case {
        const char* name;
        std::string rig;
        std::string state;
        const char* why;
    };
    const Case cases[] = {
        {"steps_per_mm changed to 20", resume + "[winch]\nsteps_per_mm = 20\n", saved,
         "ran another rig (settings hash"},
        {"a servo angle of 100000", resume, withLine(saved, "servos", "servos 100000 90 90"),
         "servo 3's angle of 100000 degrees is not within 0 to 180"},
        {"a commanded X of 2^31 - 1", resume,
         withLine(saved, "commanded", "commanded 2147483647 0 0"),
         "the commanded X=2147483647, Y=0, Z=0 is outside the workspace"},
        {"a cable of 2 m", resume, withLine(saved, "cables", "cables 164609 50951 50951"),
         "cable 1's length of 164609 steps is not within 1 to"},
        {"a tilt past a half turn", resume, withLine(saved, "tilt", "tilt 2147483647 0"),
         "tilt P1's position of 2147483647 steps is more than a half turn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedDirectory dir;
        writeIn(dir, StateFile, c.state);
        Options options = dir.options();
        options.files = {{"cablerig.toml", c.rig}};
        SimProcess second(options);
        ASSERT_TRUE(second.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(second).value("state", "") == "idle"; }));
        EXPECT_FALSE(contains(second.errors(), "resuming at")) << second.errors();
        EXPECT_TRUE(contains(second.errors(), c.why)) << second.errors();
        Json s = status(second);
        EXPECT_EQ(s["position"]["confirmed"], false);
        // At home: the cables' point within the steps' rounding of the origin.
        for (const char* axis : {"x", "y", "z"}) {
            EXPECT_LE(std::fabs(s["cable_position"][axis].get<double>()), 2.0)
                << s["cable_position"];
        }
        EXPECT_EQ(s["servos"], Json::array({90, 90, 90}));
        EXPECT_EQ(s["commanded"], Json::parse(R"({"x": 0, "y": 0, "z": 0})"));
        // A move of 100 steps from home changes no cable by more than that.
        ASSERT_TRUE(second.sendCommand("X,100\r"));
        s = status(second);
        for (const Json& cable : s["cables"]) {
            EXPECT_LE(std::abs(cable.get<double>() - s["cables"][0].get<double>()), 200.0);
        }
        EXPECT_TRUE(contains(second.output(), "Moving to X=100, Y=0, Z=0")) << second.output();
        EXPECT_EQ(second.stop(), 0);
    }
}

// The state file is written over in place while the controller runs: one
// that someone removes meanwhile is written anew under the name, so the
// next start still knows where this run left the effector.
TEST(Restart, AStateFileRemovedWhileRunningIsWrittenAgain) {
    SharedDirectory dir;
    {
        SimProcess first(dir.options());
        ASSERT_TRUE(first.waitForStartUp());
        ASSERT_TRUE(eventually([&] { return status(first).value("state", "") == "idle"; }));
        ASSERT_EQ(unlink((dir.path + "/" + StateFile).c_str()), 0);
        ASSERT_TRUE(first.sendCommand("X,4000\r"));
        // The record of the command's end may follow its file's removal.
        EXPECT_TRUE(eventually(
            [&] { return contains(first.readFile(StateFile), "commanded 4000 0 0\n"); }, 60s))
            << first.readFile(StateFile);
        EXPECT_EQ(first.stop(), 0);
    }
    SimProcess second(dir.options());
    ASSERT_TRUE(second.waitForStartUp());
    EXPECT_TRUE(contains(second.errors(), "ended away from home")) << second.errors();
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
