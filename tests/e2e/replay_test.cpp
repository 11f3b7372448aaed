// STORE, DELETEALL and REPLAY seen from outside: the positions file's bytes,
// the replay's echo and record lines, its dwells and the servo-5 pre-move.
#include <gtest/gtest.h>

#include <cstdint>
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

// The controller is given no path for this file, so STORE, DELETEALL and REPLAY have to agree on
// this one name, and withPositions must seed the same one.
const std::string PositionsFile = "coordinates.rig";
const std::string Replaying = "Replaying coordinates.rig\n";
const std::string Done = "...done!\n";
// One line as STORE writes it: X, Y, Z, three servo angles and the dwell, the first field 7
// characters wide, the next five 8 and the last 9. These are the values of a session that has not
// moved yet: axes at 0, servos at 90.
const std::string OriginRecord =
    "      0,       0,       0,      90,      90,      90,        0;\n";

// Everything but the seeded file stays at its default, so a test differs from a plain session only
// in the records it replays.
simtest::Options withPositions(const std::string& content) {
    simtest::Options options;
    options.files = {{PositionsFile, content}};
    return options;
}

// What an executed record prints: its line, then the move's opening line.
std::string ran(int x, int y, int z, int s3, int s4, int s5, int sleep_s) {
    // There is no line break between the sleep value and "Moving to". The one at the end belongs
    // to the move's line; a line feed that follows the record in the file is echoed separately, so
    // callers add it themselves.
    const auto n = [](int v) { return std::to_string(v); };
    return "X=" + n(x) + ", Y=" + n(y) + ", Z=" + n(z) + ", S3=" + n(s3) + ", S4=" + n(s4) +
           ", S5=" + n(s5) + ", sleep=" + n(sleep_s) + "Moving to X=" + n(x) + ", Y=" + n(y) +
           ", Z=" + n(z) + ", Servo3=" + n(s3) + ", Servo4=" + n(s4) + ", Servo5=" + n(s5) + "\n";
}

// Integer division drops the fraction, and the expected calls must round the same way: 90 gives
// 1500, 100 gives 1111 + 500 = 1611, and the range ends 0 and 180 give 500 and 2500.
std::string servo5Width(int angle_deg) {
    return "gpioServo 27 " + std::to_string(angle_deg * 1000 / 90 + 500);
}

// The jogs are relative, so the second STORE must hold their sums: 90 - 45 = 45 for servo 3 and 90
// + 90 = 180 for servo 5. The first STORE runs before any jog, which makes the order of the two
// lines prove that STORE appends.
TEST(Store, AppendsFixedColumnLinesThatReplayReadsBack) {
    const std::string stored = "    100,    -200,    3000,      45,      90,     180,        0;\n";
    const Session s = runSession({"STORE\r", "X,100\r", "Y,-200\r", "Z,3000\r", "Servo3,-45\r",
                                  "Servo5,90\r", "STORE\r", "REPLAY\r"});
    EXPECT_EQ(s.positions, OriginRecord + stored);
    // Both records lose their line feed through substr, because a record runs as soon as its last
    // separator is read, before the line feed behind it is echoed.
    EXPECT_EQ(
        withoutCableLines(s.output),
        echo("STORE\r") + echo("X,100\r") +
            "Moving to X=100, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n" + echo("Y,-200\r") +
            "Moving to X=100, Y=-200, Z=0, Servo3=90, Servo4=90, Servo5=90\n" + echo("Z,3000\r") +
            "Moving to X=100, Y=-200, Z=3000, Servo3=90, Servo4=90, Servo5=90\n" +
            echo("Servo3,-45\r") +
            "Moving to X=100, Y=-200, Z=3000, Servo3=45, Servo4=90, Servo5=90\n" +
            echo("Servo5,90\r") +
            "Moving to X=100, Y=-200, Z=3000, Servo3=45, Servo4=90, Servo5=180\n" +
            echo("STORE\r") + echo("REPLAY\r") + Replaying +
            OriginRecord.substr(0, OriginRecord.size() - 1) + ran(0, 0, 0, 90, 90, 90, 0) + "\n" +
            stored.substr(0, stored.size() - 1) + ran(100, -200, 3000, 45, 90, 180, 0) + "\n" +
            Done);
    EXPECT_EQ(s.errors, "");
    // No dwell; servo 5 walks 90 -> 180 before the second record's move.
    EXPECT_EQ(countCallsStartingWith(s.calls, "sleep "), 0);
    // The jog had already put servo 5 at 180, but the origin record's own move takes it back to 90
    // without a walk. The second record then walks 180 - 90 = 90 degrees, one pause each.
    EXPECT_EQ(countCalls(s.calls, "usleep 200000"), 90);
}

TEST(DeleteAll, DeletesTheFileSoReplayPrintsNothingAlsoInOneLine) {
    const Session s =
        runSession({"DELETEALL\r", "REPLAY\r", "DELETEALL\r", "STORE\r", "REPLAY DELETEALL\r"},
                   withPositions(OriginRecord));
    EXPECT_TRUE(s.allTaken);
    // STORE has created the file again before the combined line, yet neither "Replaying" nor
    // "...done!" follows it: the deletion takes effect before the replay, although REPLAY is
    // written first.
    EXPECT_EQ(s.output, echo("DELETEALL\r") + echo("REPLAY\r") + echo("DELETEALL\r") +
                            echo("STORE\r") + echo("REPLAY DELETEALL\r"));
    // Only the second DELETEALL found no file, and says so as rm would.
    EXPECT_EQ(s.errors, "rm: cannot remove 'coordinates.rig': No such file or directory\n");
    EXPECT_FALSE(s.positions.has_value());
    // None of these commands may touch the hardware, not even the REPLAY with no file to read.
    EXPECT_TRUE(s.calls.empty());
}

TEST(Replay, EchoesTheFileAndRunsEachCompleteRecord) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // after "Replaying ...", cable lines left out
    };
    // Seven fields make a record, whatever line breaks lie between them, and the seventh separator
    // runs it, be it a semicolon or a comma. A space after a number discards that number, so "100
    // ," reads as 0. Text that never completes a record is still echoed but moves nothing. The
    // place of ran() within each expected string shows at which character the record ran.
    const Case cases[] = {
        {"empty file", "", Done},
        {"comment line holding commas", "# 1,2,3,4,5,6,7;\n10,0,0,90,90,90,0;\n",
         "# 1,2,3,4,5,6,7;\n10,0,0,90,90,90,0;" + ran(10, 0, 0, 90, 90, 90, 0) + "\n" + Done},
        {"record spanning lines", "10,20,\n30,90,\n90,90,0;",
         "10,20,\n30,90,\n90,90,0;" + ran(10, 20, 30, 90, 90, 90, 0) + Done},
        {"two records on one line", "10,0,0,90,90,90,0;20,0,0,90,90,90,0;\n",
         "10,0,0,90,90,90,0;" + ran(10, 0, 0, 90, 90, 90, 0) + "20,0,0,90,90,90,0;" +
             ran(20, 0, 0, 90, 90, 90, 0) + "\n" + Done},
        {"quotes of the echo command",
         "\"     10,       0,       0,      90,      90,      90,        0;\"\n",
         "\"     10,       0,       0,      90,      90,      90,        0;" +
             ran(10, 0, 0, 90, 90, 90, 0) + "\"\n" + Done},
        {"carriage return before line feed", "10,0,0,90,90,90,0;\r\n20,0,0,90,90,90,0;\r\n",
         "10,0,0,90,90,90,0;" + ran(10, 0, 0, 90, 90, 90, 0) + "\r\n20,0,0,90,90,90,0;" +
             ran(20, 0, 0, 90, 90, 90, 0) + "\r\n" + Done},
        {"last record without its final separator", "10,0,0,90,90,90,0;\n20,0,0,90,90,90,0",
         "10,0,0,90,90,90,0;" + ran(10, 0, 0, 90, 90, 90, 0) + "\n20,0,0,90,90,90,0" + Done},
        {"space between number and comma", "100 ,20,0,90,90,90,0;\n",
         "100 ,20,0,90,90,90,0;" + ran(0, 20, 0, 90, 90, 90, 0) + "\n" + Done},
        // "90 0;" loses the 90: S5 reads 0 and the next line's X becomes the
        // dwell; what is left of that line is an incomplete record.
        {"missing separator shifts the fields", "10,20,30,90,90,90 0;\n40,50,60,90,90,90,0;\n",
         "10,20,30,90,90,90 0;\n40," + ran(10, 20, 30, 90, 90, 0, 40) + "50,60,90,90,90,0;\n" +
             Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = runSession({"REPLAY\r"}, withPositions(c.content));
        EXPECT_TRUE(s.allTaken);
        EXPECT_EQ(withoutCableLines(s.output), echo("REPLAY\r") + Replaying + c.expected);
        EXPECT_EQ(s.errors, "");
    }
}

// The negative value is still printed as sleep=-3; only the call is left out. Without that rule a
// record could ask for a dwell of nonsensical length.
TEST(Replay, DwellsTheRecordsSecondsAfterItsMoveAndANegativeDwellIsNone) {
    const Session s =
        runSession({"REPLAY\r"}, withPositions("0,0,0,90,90,90,5;\n10,0,0,90,90,90,-3;\n"));
    EXPECT_EQ(withoutCableLines(s.output),
              echo("REPLAY\r") + Replaying + "0,0,0,90,90,90,5;" + ran(0, 0, 0, 90, 90, 90, 5) +
                  "\n10,0,0,90,90,90,-3;" + ran(10, 0, 0, 90, 90, 90, -3) + "\n" + Done);
    // The first move goes nowhere, so the dwell is the first call; the second
    // record's move starts five seconds later.
    ASSERT_GE(s.trace.size(), 2u);
    EXPECT_EQ(s.trace[0].call, "sleep 5");
    // Timestamps are in microseconds, so the dwell of 5 seconds is 5000000. Comparing them shows
    // that the second move waits for the dwell to end, which the order of the calls alone would
    // not.
    EXPECT_GE(s.trace[1].t_us, s.trace[0].t_us + 5000000);
    EXPECT_EQ(countCallsStartingWith(s.calls, "sleep "), 1);
}

TEST(Replay, ServoFiveWalksOnlyWhenTheRecordChangesItsAngle) {
    const std::string records = "0,0,0,90,90,100,0;\n50,0,0,90,90,100,0;\n";
    const Session s =
        runSession({"REPLAY\r", "Servo5,20\r", "REPLAY\r", "STORE\r"}, withPositions(records));
    // The first record after start-up: 90 -> 100 a degree at a time, each
    // followed by 200000 us, before its move.
    std::vector<std::string> walk;
    // The walk starts at 91 because servo 5 already stands at 90. Ten degrees give twenty calls, a
    // pulse and a pause in turn, beginning with "gpioServo 27 1511".
    for (int angle = 91; angle <= 100; ++angle) {
        walk.push_back(servo5Width(angle));
        walk.push_back("usleep 200000");
    }
    // The slice below needs at least this many calls, so a shorter trace ends the test here.
    ASSERT_GE(s.calls.size(), walk.size());
    EXPECT_EQ(simtest::callsFrom(s.calls, 0, walk.size()), walk);
    // Nowhere else: not for the second record (S5 as before), nor for the
    // second replay, whose S5 equals the last record's although the jog left
    // servo 5 at 120; its move brings servo 5 back to 100 by itself.
    EXPECT_EQ(countCalls(s.calls, "usleep 200000"), 10);
    // Ten from the walk, twenty from the jog 100 -> 120 and twenty from the second replay's move
    // 120 -> 100. The last two groups are ordinary moves and have no 200000 us pause.
    EXPECT_EQ(countCallsStartingWith(s.calls, "gpioServo 27 "), 10 + 20 + 20);
    // Records hold absolute targets, so the second replay prints the same text although it starts
    // from X=50 with servo 5 at 120.
    const std::string again = echo("REPLAY\r") + Replaying + "0,0,0,90,90,100,0;" +
                              ran(0, 0, 0, 90, 90, 100, 0) + "\n50,0,0,90,90,100,0;" +
                              ran(50, 0, 0, 90, 90, 100, 0) + "\n" + Done;
    EXPECT_EQ(withoutCableLines(s.output),
              again + echo("Servo5,20\r") +
                  "Moving to X=50, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=120\n" + again +
                  echo("STORE\r"));
    // STORE saves where the replay ended, with servo 5 at 100 and not at the jogged 120, and keeps
    // the replayed records in front.
    EXPECT_EQ(s.positions,
              records + "     50,       0,       0,      90,      90,     100,        0;\n");
}

TEST(Replay, ServoFivePreMoveCountsFromTheLastRecordAndStopsAtTheRangeEnds) {
    struct Case {
        const char* name;
        std::string records;
        std::vector<std::string> commands;
        int degreesWalked;  // each followed by the 200000 us pause
        std::string lastServo5Call;
    };
    // The direction comes from comparing the record's angle with the last record's (90 at first),
    // but the steps start from where servo 5 really is. With a record of 100 after 90 and the
    // servo at 120, the walk goes upwards and has nothing to do. In the last case 250 walks 90 ->
    // 180, then -20 walks 180 -> 0, 90 + 180 pauses in all.
    const Case cases[] = {
        {"down from the last record's angle, not from 90",
         "0,0,0,90,90,100,0;\n0,0,0,90,90,90,0;\n",
         {"REPLAY\r"},
         10 + 10,
         servo5Width(90)},
        {"equal to the last record's angle while servo 5 reads less",
         "0,0,0,90,90,90,0;\n",
         {"Servo5,-30\r", "REPLAY\r"},
         0,
         servo5Width(90)},
        {"above the last record's angle while servo 5 already reads more",
         "0,0,0,90,90,100,0;\n",
         {"Servo5,30\r", "REPLAY\r"},
         0,
         servo5Width(100)},
        {"outside 0..180: to the end of the range",
         "0,0,0,90,90,250,0;\n0,0,0,90,90,-20,0;\n",
         {"REPLAY\r"},
         90 + 180,
         servo5Width(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = runSession(c.commands, withPositions(c.records));
        EXPECT_TRUE(s.allTaken);  // the walks end
        // Sizes are unsigned, so with a shorter output the subtraction below would wrap round
        // instead of going negative.
        ASSERT_GE(s.output.size(), Done.size());
        EXPECT_EQ(s.output.substr(s.output.size() - Done.size()), Done);
        EXPECT_EQ(countCalls(s.calls, "usleep 200000"), c.degreesWalked);
        std::string last;
        for (const auto& call : s.calls) {
            // 13 is the length of the prefix including its trailing space, which keeps out longer
            // pin numbers that begin with 27.
            if (call.compare(0, 13, "gpioServo 27 ") == 0) last = call;
        }
        // The pauses count only the walk. This final width also covers the cases without one,
        // where the record's own move must bring servo 5 to its angle.
        EXPECT_EQ(last, c.lastServo5Call);
    }
}

}  // namespace
