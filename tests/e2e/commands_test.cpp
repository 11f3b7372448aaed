// The command file service seen from outside: what the controller prints, the
// hardware calls it makes and the files it leaves, for command files as the
// writing program may drop them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_session.h"
#include "support/sim_process.h"

namespace {

using cmdtest::countCalls;
using cmdtest::countCallsStartingWith;
using cmdtest::echo;
using cmdtest::runSession;
using cmdtest::Session;
using cmdtest::withoutCableLines;
using simtest::afterStartUp;
using simtest::SimProcess;

const std::string CommandFile = "CablerigCommands.txt";
const std::string MoveX100 = "Moving to X=100, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n";
const std::string CablesX100 =
    "length1New - length1 = 72.000000, length2New - length2 = 0.000000, "
    "length3New - length3 = -72.000000\n";
const std::string OriginRecord =
    "      0,       0,       0,      90,      90,      90,        0;\n";

// Puts a whole command file in place at once, without waiting for it.
void dropCommand(const SimProcess& sim, const std::string& bytes) {
    sim.writeFile(".drop.tmp", bytes);
    ASSERT_EQ(std::rename(sim.path(".drop.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
}

TEST(CommandFile, RoadOfOneCommand) {
    const Session s = runSession({"X,100\r", "STORE\r"});
    EXPECT_TRUE(s.allTaken);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.output, echo("X,100\r") + MoveX100 + CablesX100 + echo("STORE\r"));
    EXPECT_EQ(s.errors, "");
    // currentX is 100 once the move is over.
    EXPECT_EQ(s.positions, "    100,       0,       0,      90,      90,      90,        0;\n");
    // Cable 1 pays out 72 steps, cable 3 hauls in 72, cable 2 stays.
    EXPECT_EQ(countCalls(s.calls, "digitalWrite 25 1"), 72);
    EXPECT_EQ(countCalls(s.calls, "digitalWrite 23 1"), 72);
    EXPECT_EQ(countCalls(s.calls, "digitalWrite 21 1"), 0);
}

TEST(CommandFile, WhatTheLineHoldsDecidesWhatRuns) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;  // output after start-up, cable lines left out
    };
    const std::string y5Line = "Y,5" + std::string(997, 'a');
    const Case cases[] = {
        {"carriage return", "X,100\r", echo("X,100\r") + MoveX100},
        {"carriage return and line feed", "X,100\r\n", echo("X,100\r") + MoveX100},
        {"line feed", "X,100\n", echo("X,100\n") + MoveX100},
        {"no line end", "X,100", echo("X,100") + MoveX100},
        {"empty file", "", echo("")},
        {"line feeds form one line: Y reads at offset 2 too", "X,100\nY,50\n",
         echo("X,100\nY,50\n") + MoveX100 +
             "Moving to X=100, Y=100, Z=0, Servo3=90, Servo4=90, Servo5=90\n"},
        {"keyword not at the start reads the comma", " X,100\r",
         echo(" X,100\r") + "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n"},
        {"wrong case", "x,100\r", echo("x,100\r")},
        {"servo command keeps x", "Servo4,10\r",
         echo("Servo4,10\r") + "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=100, Servo5=90\n"},
        {"servo sum handed on beyond the range", "Servo3,200\r",
         echo("Servo3,200\r") + "Moving to X=0, Y=0, Z=0, Servo3=290, Servo4=90, Servo5=90\n"},
        {"servo sum saturates instead of wrapping", "Servo5,2147483647\r",
         echo("Servo5,2147483647\r") +
             "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=2147483647\n"},
        {"zero byte ends the text", std::string("X,100\0Y,50\r", 11), echo("X,100") + MoveX100},
        {"only the first 1000 bytes are read", y5Line + "X,7\r",
         echo(y5Line) + "Moving to X=0, Y=5, Z=0, Servo3=90, Servo4=90, Servo5=90\n"},
        {"jog without digits", "P1,abc\r", echo("P1,abc\r") + "motorP1(0)\nP1 moved!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = runSession({c.bytes});
        EXPECT_TRUE(s.allTaken);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(withoutCableLines(s.output), c.expected);
        EXPECT_EQ(s.errors, "");
    }
}

TEST(CommandFile, KeywordsRunInTableOrderWhateverTheirOrderInTheLine) {
    const Session s = runSession({"X,100\r", "INIT STORE\r"});
    EXPECT_EQ(withoutCableLines(s.output),
              echo("X,100\r") + MoveX100 + echo("INIT STORE\r") +
                  "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n");
    // STORE ran before INIT moved the effector home.
    EXPECT_EQ(s.positions, "    100,       0,       0,      90,      90,      90,        0;\n");
}

// ---- Jogs ---------------------------------------------------------------------

TEST(Jog, P2NegativeStepsEachWithTheDriverWaitAndTheExtraPauseThenTiltZero) {
    const Session s = runSession({"P2,-3\r", "X,1000\r"});
    EXPECT_EQ(withoutCableLines(s.output),
              echo("P2,-3\r") + "motorP2(-3)\nP2 moved!\n" + echo("X,1000\r") +
                  "Moving to X=1000, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n");
    // Phase 0 -> 3 -> 2 -> 1: one coil on at a time, then 20000 us twice.
    const std::vector<std::string> jog = {
        "digitalWrite 13 0", "digitalWrite 14 0", "digitalWrite 12 0", "digitalWrite 3 1",
        "usleep 20000",      "usleep 20000",      "digitalWrite 13 0", "digitalWrite 14 1",
        "digitalWrite 12 0", "digitalWrite 3 0",  "usleep 20000",      "usleep 20000",
        "digitalWrite 13 0", "digitalWrite 14 0", "digitalWrite 12 1", "digitalWrite 3 0",
        "usleep 20000",      "usleep 20000",
    };
    ASSERT_GE(s.calls.size(), jog.size());
    EXPECT_EQ(simtest::callsFrom(s.calls, 0, jog.size()), jog);
    // The move to X 1000 finds P2 at 0 after the jog, not at -3: it makes the
    // 10 steps of its tilt target.
    const std::vector<std::string> move = simtest::callsFrom(s.calls, jog.size());
    EXPECT_EQ(countCallsStartingWith(move, "digitalWrite 13 "), 10);
    EXPECT_EQ(countCalls(move, "usleep 20000"), 0);
}

TEST(Jog, P1OfZeroStepsPrintsMovesNothingAndStillZeroesTheTilt) {
    const Session before = runSession({"Y,1000\r"});
    const Session s = runSession({"Y,1000\r", "P1,\r", "Y,0\r"});
    EXPECT_EQ(withoutCableLines(s.output),
              echo("Y,1000\r") + "Moving to X=0, Y=1000, Z=0, Servo3=90, Servo4=90, Servo5=90\n" +
                  echo("P1,\r") + "motorP1(0)\nP1 moved!\n" + echo("Y,0\r") +
                  "Moving to X=0, Y=1000, Z=0, Servo3=90, Servo4=90, Servo5=90\n");
    // P1 makes its 10 tilt steps to Y 1000, none in the jog, then the same 10
    // again, since the jog declared the reached pose to be zero.
    EXPECT_EQ(countCallsStartingWith(before.calls, "digitalWrite 15 "), 10);
    EXPECT_EQ(countCallsStartingWith(s.calls, "digitalWrite 15 "), 20);
}

TEST(Jog, WinchJogStepsWith500usThenTakesTheOriginWithHomeLengths) {
    struct Case {
        const char* command;
        const char* done;
        std::vector<std::string> jogCalls;
    };
    // One driver call per step: the direction (high: haul in), the pulse, the
    // 500 us wait.
    std::vector<std::string> m1Back40;
    for (int i = 0; i < 40; ++i) {
        m1Back40.insert(m1Back40.end(), {"digitalWrite 24 1", "digitalWrite 25 1", "usleep 5",
                                         "digitalWrite 25 0", "usleep 500"});
    }
    const Case cases[] = {
        {"M1,-40\r", "M1 moved!\n", m1Back40},
        {"M2,0\r", "M2 moved!\n", {}},
    };
    const Session first = runSession({"X,100\r"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Session s = runSession({"X,100\r", c.command, "STORE\r", "X,100\r"});
        // The second X,100 starts from the home lengths again: the same cable
        // differences as the first.
        EXPECT_EQ(s.output, echo("X,100\r") + MoveX100 + CablesX100 + echo(c.command) + c.done +
                                echo("STORE\r") + echo("X,100\r") + MoveX100 + CablesX100);
        EXPECT_EQ(s.positions, OriginRecord);
        ASSERT_GE(s.calls.size(), first.calls.size() + c.jogCalls.size());
        EXPECT_EQ(simtest::callsFrom(s.calls, 0, first.calls.size()), first.calls);
        EXPECT_EQ(simtest::callsFrom(s.calls, first.calls.size(), c.jogCalls.size()), c.jogCalls);
    }
}

// ---- The writer and the signal ----------------------------------------------------

TEST(CommandFile, TwoHundredShellWrittenCommandsInARowAreAllTaken) {
    constexpr int Count = 200;
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    // ">" creates the file empty before printf writes into it: the controller
    // must neither take the empty file nor lose the command written after.
    // The shell runs at a raised priority where it may (root), so that the
    // moment between the two stays under the 50 ms settle time on a machine
    // loaded by the other test stages too; a writer held up for longer is one
    // the controller rightly takes as having written an empty file.
    const std::string write = "cd '" + sim.dir() + "' && nice -n -15 sh -c \"printf 'X,1\\\\r' > " +
                              CommandFile + "\" 2>/dev/null";
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(std::system(write.c_str()), 0);
        ASSERT_TRUE(sim.waitForCommandTaken()) << "command " << i;
    }
    EXPECT_EQ(sim.stop(), 0);
    std::string expected;
    for (int x = 1; x <= Count; ++x) {
        expected += echo("X,1\r") + "Moving to X=" + std::to_string(x) +
                    ", Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n";
    }
    EXPECT_EQ(withoutCableLines(afterStartUp(sim.output())), expected);
}

TEST(CommandFile, SigintDuringALongJogCompletesTheLineAndDeletesTheFile) {
    constexpr long Steps = 200000;
    constexpr std::uint64_t P2Step_us = 2 * 20000;
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    // X, after the jog, reads its number at offset 2 ("," then digits): 0.
    dropCommand(sim, "P2,200000 X,5\r");
    ASSERT_TRUE(sim.waitForOutput("motorP2(200000)\n"));
    sim.interrupt();
    // The jog's 200000 steps on the virtual clock cost CPU, not time: about
    // 2 s under qemu, and many times that beside the other test stages on a
    // loaded machine. A controller still running would grow its trace without
    // end and never exit.
    ASSERT_EQ(sim.wait(std::chrono::seconds(180)), 0);
    EXPECT_FALSE(sim.exists(CommandFile));
    EXPECT_EQ(withoutCableLines(afterStartUp(sim.output())),
              echo("P2,200000 X,5\r") + "motorP2(200000)\nP2 moved!\n" +
                  "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n");
    // Every step and pause was made: shutdown starts a whole jog's time
    // after the start-up.
    const std::string trace = sim.trace();
    const auto shutdown = trace.rfind(std::string(" ") + cmdtest::ShutdownFirstCall);
    ASSERT_NE(shutdown, std::string::npos);
    const auto lineStart = trace.rfind('\n', shutdown) + 1;
    const std::uint64_t end_us = std::stoull(trace.substr(lineStart, shutdown - lineStart));
    EXPECT_GE(end_us, Steps * P2Step_us);
}

}  // namespace
