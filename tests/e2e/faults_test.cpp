// Faults from outside, end to end through cablerig-sim: numbers at and past
// the 32-bit ends, garbage in both files, odd file types and permissions,
// symbolic links planted by an unprivileged writer, files that vanish, SIGINT
// at every stage, and very long moves and replays. Each case checks that the
// controller keeps taking commands, runs each exactly once, and ends with the
// orderly shutdown (nine pins low in order, servo library released, status 0).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.h"

using simtest::Options;
using simtest::SimProcess;

namespace {

using namespace std::chrono_literals;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* PositionsFile = "coordinates.rig";

// The orderly end: run-state pin, P1 coils, P2 coils low, then the servo
// library released; nothing after it.
const std::vector<std::string> ShutdownCalls = {
    "digitalWrite 26 0", "digitalWrite 15 0", "digitalWrite 16 0", "digitalWrite 1 0",
    "digitalWrite 4 0",  "digitalWrite 13 0", "digitalWrite 14 0", "digitalWrite 12 0",
    "digitalWrite 3 0",  "gpioTerminate",
};

// An unprivileged controller (the program that drops commands may not be
// root while the controller is). The change of user clears the harness's
// parent-death signal, so it is set again here.
using simtest::AsNobody;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string echoOf(const std::string& line) {
    return "commandsLine='" + line + "'\n";
}

bool sanitizerSpoke(const std::string& errors) {
    return errors.find("runtime error") != std::string::npos ||
           errors.find("Sanitizer") != std::string::npos;
}

using simtest::eventually;

// The status file's state ("moving", "idle", ...), "" while it cannot be read.
std::string statusState(const SimProcess& sim) {
    const auto s = nlohmann::json::parse(sim.readFile("CablerigStatus.json"), nullptr, false);
    return s.is_object() ? s.value("state", "") : "";
}

// Stops the controller (or waits for the exit it is already making) and
// checks the orderly end.
void expectOrderlyEnd(SimProcess& sim, bool alreadyStopping = false) {
    const int status = alreadyStopping ? sim.wait(60s) : sim.stop(60s);
    EXPECT_EQ(status, 0);
    const auto calls = simtest::traceCalls(sim.trace());
    ASSERT_GE(calls.size(), ShutdownCalls.size());
    EXPECT_EQ(simtest::lastCalls(calls, ShutdownCalls.size()), ShutdownCalls);
    EXPECT_FALSE(sanitizerSpoke(sim.errors())) << sim.errors();
}

// Sends a command (a small relative move by default) and checks that it ran
// exactly once: the controller still takes commands after the fault.
void expectStillTakesCommands(const SimProcess& sim, const std::string& probe = "Z,-3\r") {
    const std::size_t before = count(sim.output(), echoOf(probe));
    ASSERT_TRUE(sim.sendCommand(probe)) << "probe not taken";
    EXPECT_EQ(count(sim.output(), echoOf(probe)), before + 1);
}

// Places a command file by rename, readable and writable for everyone, for
// a controller that does not run as root.
bool placeForAll(const SimProcess& sim, const std::string& bytes) {
    const std::string tmp = sim.path(".drop.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    return chmod(tmp.c_str(), 0666) == 0 && rename(tmp.c_str(), sim.path(CommandFile).c_str()) == 0;
}

// The same, and waits until the controller has deleted it.
bool dropForAll(const SimProcess& sim, const std::string& bytes) {
    return placeForAll(sim, bytes) && sim.waitForCommandTaken();
}

// Reads one line of /proc/PID/status ("VmRSS:" and the like) in kB.
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// The whole lines of a trace file from byte offset on.
std::vector<std::string> traceLinesFrom(const std::string& trace, std::size_t offset) {
    auto calls = simtest::traceCalls(trace.substr(trace.find('\n', offset) + 1));
    if (!calls.empty() && trace.back() != '\n') calls.pop_back();  // partly flushed
    return calls;
}

// A file outside the controller's working directory, removed afterwards.
struct OutsideFile {
    std::string dir;
    std::string path;
    explicit OutsideFile(const std::string& content) {
        char pattern[] = "/tmp/cablerig-outside-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/secret.txt";
        std::ofstream(path, std::ios::binary) << content;
    }
    ~OutsideFile() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists() const {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
};

// A record as STORE writes it.
std::string record(long x, long y, long z, int s3, int s4, int s5, int sleep_s = 0) {
    char line[200];
    std::snprintf(line, sizeof line, "% 7ld, % 7ld, % 7ld, % 7d, % 7d, % 7d, % 8d;\n", x, y, z, s3,
                  s4, s5, sleep_s);
    return line;
}

// ---- Numbers at and beyond the 32-bit ends ----------------------------------

// A servo command's sum saturates instead of wrapping, and the move clamps it;
// the number itself saturates at both ends of the 32-bit range.
TEST(NumberEnds, ServoCommandsSaturateTheSumAndClampTheAngle) {
    struct Case {
        const char* command;
        const char* requested;  // as the move announces it
    };
    const Case cases[] = {
        {"Servo3,2147483647\r", "Servo3=2147483647, Servo4=90, Servo5=90"},     // 90 + max
        {"Servo3,99999999999\r", "Servo3=2147483647, Servo4=90, Servo5=90"},    // 180 + max
        {"Servo3,-2147483648\r", "Servo3=-2147483468, Servo4=90, Servo5=90"},   // 180 + min
        {"Servo3,-99999999999\r", "Servo3=-2147483648, Servo4=90, Servo5=90"},  // 0 + min
        {"Servo4,2147483648\r", "Servo3=0, Servo4=2147483647, Servo5=90"},
        {"Servo4,-2147483649\r", "Servo3=0, Servo4=-2147483468, Servo5=90"},
        {"Servo5,+2147483647\r", "Servo3=0, Servo4=0, Servo5=2147483647"},
        {"Servo5, -2147483648\r", "Servo3=0, Servo4=0, Servo5=-2147483468"},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    for (const Case& c : cases) {
        const std::string announce = std::string("Y=0, Z=0, ") + c.requested + "\n";
        const std::size_t before = count(sim.output(), announce);
        ASSERT_TRUE(sim.sendCommand(c.command)) << c.command;
        EXPECT_EQ(count(sim.output(), announce), before + 1) << c.command;
    }
    expectStillTakesCommands(sim);
    expectOrderlyEnd(sim);
    // All three servos ended at 0 degrees: the widths of angle 0 with the
    // offsets -30, +30 and 0.
    const auto calls = simtest::traceCalls(sim.trace());
    std::string last16, last17, last27;
    for (const auto& call : calls) {
        if (call.rfind("gpioServo 16 ", 0) == 0) last16 = call;
        if (call.rfind("gpioServo 17 ", 0) == 0) last17 = call;
        if (call.rfind("gpioServo 27 ", 0) == 0) last27 = call;
    }
    EXPECT_EQ(last16, "gpioServo 16 167");
    EXPECT_EQ(last17, "gpioServo 17 833");
    EXPECT_EQ(last27, "gpioServo 27 500");
}

// Replay fields at the ends: servo angles clamp (the servo-5 walk is bounded
// to the servo range), a dwell of 2^31-1 s runs on the virtual clock, a
// negative dwell is none.
TEST(NumberEnds, RecordFieldsAtTheEndsReplayToCompletion) {
    Options options;
    options.files = {{PositionsFile,
                      "0, 0, 0, 2147483647, -2147483648, 2147483647, 0;\n"
                      "0, 0, 0, 99999999999, -99999999999, -2147483648, 2147483647;\n"
                      "0, 0, 0, 90, 90, -99999999999, -2147483648;\n"
                      "0, 0, 0, 90, 90, 90, -1;\n"}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.sendCommand("REPLAY\r"));
    const std::string out = sim.output();
    for (const char* line : {
             "X=0, Y=0, Z=0, S3=2147483647, S4=-2147483648, S5=2147483647, sleep=0Moving to",
             "X=0, Y=0, Z=0, S3=2147483647, S4=-2147483648, S5=-2147483648, "
             "sleep=2147483647Moving to",
             "X=0, Y=0, Z=0, S3=90, S4=90, S5=-2147483648, sleep=-2147483648Moving to",
             "X=0, Y=0, Z=0, S3=90, S4=90, S5=90, sleep=-1Moving to",
         }) {
        EXPECT_EQ(count(out, line), 1u) << line;
    }
    EXPECT_EQ(count(out, "...done!\n"), 5u);  // four self-test phases and the replay
    expectStillTakesCommands(sim);
    expectOrderlyEnd(sim);
    const auto calls = simtest::traceCalls(sim.trace());
    std::size_t longDwells = 0, walkSteps = 0, otherSleeps = 0;
    for (const auto& call : calls) {
        if (call == "sleep 2147483647") ++longDwells;
        if (call == "usleep 200000") ++walkSteps;
        if (call.rfind("sleep ", 0) == 0 && call != "sleep 2147483647" && call != "sleep 2") {
            ++otherSleeps;
        }
    }
    EXPECT_EQ(longDwells, 1u);
    EXPECT_EQ(otherSleeps, 0u);  // the negative dwells waited not at all
    // Servo 5 walked 90 -> 180 -> 0 one degree at a time; the third record has
    // the same S5 as the second (no walk), the fourth walks 0 -> 90.
    EXPECT_EQ(walkSteps, 90u + 180u + 90u);
}

// Cable-length differences of a move from home to (x, y, z), computed here
// from the printed anchors: more than 32 bits wide for targets at the ends.
double cableDifference(double ax, double ay, double az, double x, double y, double z) {
    constexpr double HomeLength_steps = 50951.0;
    return std::trunc(std::sqrt((ax - x) * (ax - x) + (ay - y) * (ay - y) + (az - z) * (az - z))) -
           HomeLength_steps;
}

// A command or record that asks for billions of steps: the plan is exact past
// 32 bits, stepping starts in the right direction, nothing overflows. Such a
// move lasts weeks of simulated time, so the case ends once the stepping is
// seen to go on (the process is then killed).
struct FarCase {
    const char* name;
    const char* command;
    std::string positions;              // coordinates.rig, when the command replays it
    std::string announce;               // output that must appear, exactly once
    std::vector<std::string> stepping;  // calls that keep recurring in the trace
};

void PrintTo(const FarCase& c, std::ostream* os) {
    *os << c.name;
}

class FarTargets : public ::testing::TestWithParam<FarCase> {};

TEST_P(FarTargets, PlanExactlyAndKeepStepping) {
    const FarCase& c = GetParam();
    Options options;
    if (!c.positions.empty()) options.files = {{PositionsFile, c.positions}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand(c.command));
    ASSERT_TRUE(sim.waitForOutput(c.announce));
    // Two trace buffers' worth: the second holds nothing but the long motion.
    constexpr std::size_t TraceFlush_bytes = 1 << 20;
    int status = 0;
    const auto alive = [&] { return waitpid(sim.pid(), &status, WNOHANG) == 0; };
    ASSERT_TRUE(eventually([&] { return !alive() || sim.traceSize() > 2 * TraceFlush_bytes; }));
    ASSERT_TRUE(alive()) << sim.errors();
    // Frozen while it is looked at (SIGSTOP cannot be caught, and the
    // destructor's SIGKILL ends a stopped process): the motion writes its
    // trace far faster than a loaded machine reads it, and would fill the disk.
    sim.sendSignal(SIGSTOP);
    const auto calls = traceLinesFrom(sim.traceHead(2 * TraceFlush_bytes), TraceFlush_bytes);
    for (const auto& expected : c.stepping) {
        EXPECT_GT(std::count(calls.begin(), calls.end(), expected), 100) << expected;
    }
    EXPECT_EQ(count(sim.output(), c.announce), 1u);
    EXPECT_TRUE(sim.exists(CommandFile));  // still running its command
    EXPECT_TRUE(alive());
    EXPECT_FALSE(sanitizerSpoke(sim.errors())) << sim.errors();
}

std::string moveAnnounce(std::int32_t x, std::int32_t y, std::int32_t z) {
    // Anchors as printed at start-up.
    const double a[3][3] = {{-36831.183642, 21264.494170, 28059.881831},
                            {0.0, -42528.986916, 28059.881831},
                            {36831.183642, 21264.494170, 28059.881831}};
    char text[400];
    std::snprintf(text, sizeof text,
                  "Moving to X=%" PRId32 ", Y=%" PRId32 ", Z=%" PRId32
                  ", Servo3=90, Servo4=90, Servo5=90\n"
                  "length1New - length1 = %.6f, length2New - length2 = %.6f, "
                  "length3New - length3 = %.6f\n",
                  x, y, z, cableDifference(a[0][0], a[0][1], a[0][2], x, y, z),
                  cableDifference(a[1][0], a[1][1], a[1][2], x, y, z),
                  cableDifference(a[2][0], a[2][1], a[2][2], x, y, z));
    return text;
}

// Every winch lengthens towards a target that far away: direction pins low.
const std::vector<std::string> AllWinchesLengthen = {"digitalWrite 24 0", "digitalWrite 25 1",
                                                     "digitalWrite 30 0", "digitalWrite 21 1",
                                                     "digitalWrite 22 0", "digitalWrite 23 1"};

INSTANTIATE_TEST_SUITE_P(
    Faults, FarTargets,
    ::testing::Values(
        FarCase{"XMax", "X,2147483647\r", "", moveAnnounce(2147483647, 0, 0), AllWinchesLengthen},
        FarCase{"XBeyondMin", "X,-99999999999\r", "", moveAnnounce(-2147483648L, 0, 0),
                AllWinchesLengthen},
        FarCase{"YMin", "Y,-2147483648\r", "", moveAnnounce(0, -2147483648L, 0),
                AllWinchesLengthen},
        FarCase{"ZMax", "Z,2147483647\r", "", moveAnnounce(0, 0, 2147483647), AllWinchesLengthen},
        FarCase{"ZBeyondMin", "Z,-2147483649\r", "", moveAnnounce(0, 0, -2147483648L),
                AllWinchesLengthen},
        FarCase{"RecordAtTheCorner", "REPLAY\r",
                "2147483647, -2147483648, 99999999999, 90, 90, 90, 0;\n",
                "X=2147483647, Y=-2147483648, Z=2147483647, S3=90, S4=90, S5=90, sleep=0" +
                    moveAnnounce(2147483647, -2147483648L, 2147483647),
                AllWinchesLengthen},
        // Jogs: |INT32_MIN| steps must not overflow into no steps or the
        // wrong direction. Winch: direction pin high shortens (negative).
        FarCase{"M1Min",
                "M1,-2147483648\r",
                "",
                "commandsLine='M1,-2147483648\r'\n",
                {"digitalWrite 24 1", "digitalWrite 25 1"}},
        FarCase{"M2Max",
                "M2,2147483647\r",
                "",
                "commandsLine='M2,2147483647\r'\n",
                {"digitalWrite 30 0", "digitalWrite 21 1"}},
        FarCase{"M3BeyondMax",
                "M3,99999999999\r",
                "",
                "commandsLine='M3,99999999999\r'\n",
                {"digitalWrite 22 0", "digitalWrite 23 1"}},
        FarCase{"P1Min",
                "P1,-2147483648\r",
                "",
                "motorP1(-2147483648)\n",
                {"digitalWrite 15 1", "digitalWrite 1 1", "digitalWrite 16 1", "digitalWrite 4 1",
                 "usleep 20000"}},
        FarCase{"P2BeyondMax",
                "P2,99999999999\r",
                "",
                "motorP2(2147483647)\n",
                {"digitalWrite 13 1", "digitalWrite 12 1", "digitalWrite 14 1", "digitalWrite 3 1",
                 "usleep 20000"}}),
    [](const ::testing::TestParamInfo<FarCase>& test) { return std::string(test.param.name); });

// ---- Garbage -------------------------------------------------------------------

std::string binaryGarbage() {
    std::string bytes;
    std::uint32_t state = 12345;  // fixed: the same bytes on every run
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(0x80 | (state >> 24)));  // no ASCII: no keyword
    }
    return bytes;
}

// Each file is echoed (up to its first NUL), runs only what its text holds,
// and is deleted; nothing else changes.
TEST(Garbage, CommandFilesRunOnlyWhatTheirLineHolds) {
    const std::string megabyte(1 << 20, 'Q');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t moves;  // "Moving to" lines it must add
    };
    const std::vector<Case> cases = {
        {"binary garbage", binaryGarbage(), 0},
        {"NUL inside ends the text", std::string("X,5\0Y,7\r", 8), 1},
        {"NUL first", std::string("\0X,5\r", 5), 0},
        {"1 MB line, keyword in the first 1000 bytes", "X,1" + megabyte, 1},
        {"1 MB line, keyword past 1000 bytes", megabyte + "X,1\r", 0},
        {"1 MB of line feeds then a keyword", std::string(1 << 20, '\n') + "INIT\r", 0},
        {"only separators", std::string(5000, ','), 0},
        {"only #", std::string(5000, '#'), 0},
        {"only carriage returns", std::string(100, '\r'), 0},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    for (const Case& c : cases) {
        const std::size_t moves = count(sim.output(), "Moving to ");
        const std::size_t echoes = count(sim.output(), "commandsLine='");
        ASSERT_TRUE(sim.sendCommand(c.bytes)) << c.name;
        EXPECT_EQ(count(sim.output(), "commandsLine='"), echoes + 1) << c.name;
        EXPECT_EQ(count(sim.output(), "Moving to "), moves + c.moves) << c.name;
    }
    const std::string out = sim.output();
    EXPECT_EQ(count(out, "commandsLine='X,5'\n"), 1u);  // the echo stops at the NUL
    EXPECT_EQ(count(out, "Moving to X=5, Y=0, Z=0"), 1u);
    EXPECT_EQ(count(out, "commandsLine='X,1" + std::string(997, 'Q') + "'\n"), 1u);
    EXPECT_EQ(count(out, "Moving to X=6, Y=0, Z=0"), 1u);
    expectStillTakesCommands(sim);
    expectOrderlyEnd(sim);
}

// The reader never stops on malformed text: separators alone are records of
// zeros, "#" alone is a comment, 5000-byte tokens keep their first 999 bytes,
// and a 10 MB file is read, echoed and replayed to its end.
TEST(Garbage, PositionsFilesReplayToTheirEnd) {
    std::string tenMegabytes;
    const std::string comment =
        "# a long comment line, with, commas; and semicolons; none of them counts\n";
    constexpr std::size_t TenMegabytes = 10u << 20;
    std::size_t recordsWritten = 0;
    while (tenMegabytes.size() < TenMegabytes) {
        for (int i = 0; i < 20000; ++i) tenMegabytes += comment;
        tenMegabytes += record(static_cast<long>(++recordsWritten), 0, 0, 90, 90, 90);
    }
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> records;  // record lines, in order
        std::size_t recordCount;
    };
    const std::vector<Case> cases = {
        {"70 separators",
         std::string(35, ',') + std::string(35, ';'),
         {"X=0, Y=0, Z=0, S3=0, S4=0, S5=0, sleep=0Moving to"},
         10},
        {"only #", std::string(10000, '#'), {}, 0},
        {"5000-byte tokens",
         std::string(4999, '0') + "9, " + std::string(5000, 'x') + ",\t" + std::string(4998, '0') +
             "12,4,5,6,7;\n",
         {"X=0, Y=0, Z=0, S3=4, S4=5, S5=6, sleep=7Moving to"},
         1},
        {"10 MB", tenMegabytes, {"X=1, Y=0", "X=2, Y=0", "X=3, Y=0"}, recordsWritten},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    for (const Case& c : cases) {
        sim.writeFile(PositionsFile, c.content);
        const std::size_t before = sim.output().size();
        ASSERT_TRUE(sim.sendCommand("REPLAY\r", 120s)) << c.name;
        const std::string out = sim.output().substr(before);
        EXPECT_EQ(count(out, "Replaying coordinates.rig\n"), 1u) << c.name;
        EXPECT_EQ(count(out, "...done!\n"), 1u) << c.name;
        EXPECT_EQ(count(out, ", sleep="), c.recordCount) << c.name;
        std::size_t at = 0;
        for (const auto& r : c.records) {
            at = out.find(r, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << r;
        }
        // Every byte of the file was echoed.
        EXPECT_GE(out.size(), c.content.size()) << c.name;
    }
    expectStillTakesCommands(sim);
    expectOrderlyEnd(sim);
}

// ---- The command file's kind and permissions ---------------------------------

// A file the controller's user may not write is ignored, never read, never
// deleted; once it becomes writable it is taken and run once.
TEST(CommandFileAccess, NotWritableIsIgnoredUntilItBecomesWritable) {
    const std::string unreachable = simtest::nobodyCannotRun();
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    Options options;
    options.wrapper = AsNobody;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    sim.writeFile(CommandFile, "X,11\r");  // root's, mode 0644: not for nobody
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim.exists(CommandFile));
    EXPECT_EQ(count(sim.output(), "commandsLine="), 0u);
    ASSERT_EQ(chmod(sim.path(CommandFile).c_str(), 0666), 0);
    ASSERT_TRUE(sim.waitForCommandTaken());
    EXPECT_EQ(count(sim.output(), echoOf("X,11\r")), 1u);
    ASSERT_TRUE(dropForAll(sim, "Z,-3\r"));
    EXPECT_EQ(count(sim.output(), echoOf("Z,-3\r")), 1u);
    expectOrderlyEnd(sim);
    EXPECT_EQ(sim.errors(), "");
}

// Anything but a regular file under the name is never read, and never
// removed either: to a raw writer a command file that is gone is one that
// was handled, so removing a link whose target holds a command would report
// it done. The controller says so once on standard error and in the status
// (never reading what a link points to), leaves the name, takes nothing
// while it stands, and takes commands again once it is gone.
TEST(CommandFileAccess, NonRegularFilesAreNeverReadNorRemovedAndTheControllerGoesOn) {
    const OutsideFile outside("X,12\r");
    struct Case {
        const char* name;
        const char* kind;  // as the report names it
        void (*make)(const std::string& path, const OutsideFile& outside);
    };
    const Case cases[] = {
        {"directory", "a directory",
         [](const std::string& p, const OutsideFile&) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }},
        {"FIFO", "a FIFO",
         [](const std::string& p, const OutsideFile&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"link to a file outside", "a symbolic link",
         [](const std::string& p, const OutsideFile& o) {
             ASSERT_EQ(symlink(o.path.c_str(), p.c_str()), 0);
         }},
        {"link to a directory outside", "a symbolic link",
         [](const std::string& p, const OutsideFile& o) {
             ASSERT_EQ(symlink(o.dir.c_str(), p.c_str()), 0);
         }},
        {"dangling link", "a symbolic link",
         [](const std::string& p, const OutsideFile&) {
             ASSERT_EQ(symlink("/nonexistent/cablerig-target", p.c_str()), 0);
         }},
        {"link to itself", "a symbolic link",
         [](const std::string& p, const OutsideFile&) {
             ASSERT_EQ(symlink(CommandFile, p.c_str()), 0);
         }},
        {"Unix socket", "a socket",
         [](const std::string& p, const OutsideFile&) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
             const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(listener, 0);
             EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                       0);
             close(listener);  // the socket file stays
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.waitForStartUp());
        c.make(sim.path(CommandFile), outside);
        const std::string report = std::string(CommandFile) + " is " + c.kind +
                                   ": not read, and left in place: no command is taken until it "
                                   "is removed";
        ASSERT_TRUE(eventually([&] { return count(sim.errors(), report) == 1; }, 5s))
            << sim.errors();
        std::this_thread::sleep_for(200ms);  // many passes: still one report
        EXPECT_EQ(sim.errors(), report + "\n");
        EXPECT_EQ(simtest::afterStartUp(sim.output()), "");
        struct stat st {};
        EXPECT_EQ(lstat(sim.path(CommandFile).c_str(), &st), 0) << "the name was removed";
        EXPECT_EQ(outside.read(), "X,12\r");
        EXPECT_NE(sim.readFile("CablerigStatus.json")
                      .find("\"command_file_refused\": \"" + report + "\""),
                  std::string::npos)
            << sim.readFile("CablerigStatus.json");
        ASSERT_EQ(S_ISDIR(st.st_mode) ? rmdir(sim.path(CommandFile).c_str())
                                      : unlink(sim.path(CommandFile).c_str()),
                  0);
        expectStillTakesCommands(sim);
        EXPECT_NE(sim.readFile("CablerigStatus.json").find("\"command_file_refused\": null"),
                  std::string::npos);
        expectOrderlyEnd(sim);
    }
}

// A file under a write lease of another process (F_SETLEASE) cannot be
// opened for a moment: not yet, rather than a file that cannot be opened at
// all (which would shut the controller down). It is taken once the lease ends.
TEST(CommandFileAccess, FileUnderAWriteLeaseIsTakenOnceTheLeaseEnds) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    sim.writeFile(".lease.tmp", "X,17\r");
    const int held = open(sim.path(".lease.tmp").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // The controller's open attempts make the kernel signal the lease holder
    // (SIGIO), which must not end the test.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignore, &previous), 0);
    if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
        const int error = errno;
        close(held);
        sigaction(SIGIO, &previous, nullptr);
        GTEST_SKIP() << "no write lease here: " << std::strerror(error);
    }
    ASSERT_EQ(rename(sim.path(".lease.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
    std::this_thread::sleep_for(300ms);  // many passes meet the lease
    EXPECT_TRUE(sim.exists(CommandFile));
    EXPECT_EQ(simtest::afterStartUp(sim.output()), "");
    EXPECT_EQ(fcntl(held, F_SETLEASE, F_UNLCK), 0);
    close(held);
    sigaction(SIGIO, &previous, nullptr);
    ASSERT_TRUE(sim.waitForCommandTaken());
    EXPECT_EQ(count(sim.output(), echoOf("X,17\r")), 1u);
    expectStillTakesCommands(sim);
    expectOrderlyEnd(sim);
}

// A hard link from the command file to the positions file: the file is never
// run (a STORE would change it, and so make it a new command, for ever), nor
// is the name removed: it stays, reported once, until its writer removes
// it; the positions file stays as it was.
TEST(CommandFileAccess, HardLinkToThePositionsFileIsNeverRun) {
    const std::string positions = "# STORE here\n" + record(1, 2, 3, 90, 90, 90);
    Options options;
    options.files = {{PositionsFile, positions}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_EQ(link(sim.path(PositionsFile).c_str(), sim.path(CommandFile).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return count(sim.errors(), "is the positions file") == 1; }, 5s))
        << sim.errors();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(sim.errors(), CommandFile), 1u) << sim.errors();
    EXPECT_EQ(count(sim.errors(), "(a hard link): not read, and left in place"), 1u)
        << sim.errors();
    EXPECT_TRUE(sim.exists(CommandFile));
    EXPECT_EQ(sim.readFile(PositionsFile), positions);
    EXPECT_EQ(simtest::afterStartUp(sim.output()), "");
    ASSERT_EQ(unlink(sim.path(CommandFile).c_str()), 0);
    expectStillTakesCommands(sim);
    EXPECT_EQ(sim.readFile(PositionsFile), positions);
    expectOrderlyEnd(sim);
}

// A directory made sticky for the time of a test (as /tmp is): a user may
// remove there only the files that are his own.
struct StickyDir {
    std::string dir;
    mode_t before = 0;
    bool set = false;
    explicit StickyDir(const std::string& d) : dir(d) {
        struct stat st {};
        set = stat(dir.c_str(), &st) == 0 && chmod(dir.c_str(), st.st_mode | S_ISVTX) == 0;
        before = st.st_mode & 07777;
    }
    void clear() {
        if (set) set = chmod(dir.c_str(), before) != 0;
    }
    ~StickyDir() { clear(); }
};

// Writes a file of the test's user (root) that every user may read and write.
void writeForAll(const SimProcess& sim, const std::string& name, const std::string& bytes) {
    sim.writeFile(name, bytes);
    ASSERT_EQ(chmod(sim.path(name).c_str(), 0666), 0);
}

// A command file in a directory where it cannot be deleted: run once,
// reported once, not run again until the writer changes it. The directory
// is sticky and the file another user's (the controller runs as nobody): the
// controller still writes its own status and state file there, without
// which it would take no command at all.
TEST(CommandFileAccess, UndeletableFileRunsOncePerContent) {
    const std::string unreachable = simtest::nobodyCannotRun();
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for files that nobody may not remove";
    Options options;
    options.wrapper = AsNobody;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    StickyDir sticky(sim.dir());
    ASSERT_TRUE(sticky.set);
    writeForAll(sim, PositionsFile, "");
    // Each run ends with its "cannot remove", which is waited for (a loaded
    // machine may take long); then hundreds of thousands of passes in which a
    // second run of the same file would show.
    const auto ranOnceMore = [&](const std::string& line, std::size_t echoes,
                                 std::size_t undeletable) {
        ASSERT_TRUE(eventually([&] { return count(sim.errors(), "cannot remove") >= undeletable; }))
            << sim.errors();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count(sim.output(), echoOf(line)), echoes) << sim.output();
        EXPECT_EQ(count(sim.errors(), "cannot remove"), undeletable) << sim.errors();
    };
    ASSERT_TRUE(placeForAll(sim, "X,13\r"));
    ranOnceMore("X,13\r", 1, 1);
    EXPECT_EQ(count(sim.output(), "Moving to X=13,"), 1u);
    // The writer rewrites it in place (it cannot rename over it here).
    sim.rewriteInPlace(CommandFile, "X,14\r");
    ranOnceMore("X,14\r", 1, 2);
    EXPECT_EQ(count(sim.output(), "Moving to X=27,"), 1u);
    // The same line written again is a repeat of the command, not the old file.
    // (File times tick in kernel jiffies: leave one between the two writes.)
    std::this_thread::sleep_for(20ms);
    sim.rewriteInPlace(CommandFile, "X,14\r");
    ranOnceMore("X,14\r", 2, 3);
    EXPECT_EQ(count(sim.output(), "Moving to X=41,"), 1u);
    // STORE still works in such a directory; DELETEALL reports (the fourth),
    // and so does the file's removal (the fifth).
    sim.rewriteInPlace(CommandFile, "STORE DELETEALL\r");
    ranOnceMore("STORE DELETEALL\r", 1, 5);
    EXPECT_EQ(sim.readFile(PositionsFile), record(41, 0, 0, 90, 90, 90));
    sticky.clear();
    // A new file by rename replaces the stuck one.
    ASSERT_TRUE(dropForAll(sim, "Z,-3\r"));
    EXPECT_EQ(count(sim.output(), echoOf("Z,-3\r")), 1u);
    expectOrderlyEnd(sim);
}

// ---- Symbolic links as the positions file ------------------------------------

// A link planted as "coordinates.rig" by someone who may not touch the file
// it names: STORE does not append through it, REPLAY does not read it out,
// each says what the name is, and DELETEALL removes only the link.
TEST(PositionsLinks, NeverAppendReadOrDeleteThroughALink) {
    const std::string secret = "1, 2, 3, 4, 5, 6, 0;\nnot for the console\n";
    const OutsideFile outside(secret);
    struct Case {
        const char* name;
        std::string target;
    };
    const Case cases[] = {
        {"file", outside.path},
        {"dangling", outside.dir + "/created-through-link"},
        {"directory", outside.dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.waitForStartUp());
        ASSERT_EQ(symlink(c.target.c_str(), sim.path(PositionsFile).c_str()), 0);
        ASSERT_TRUE(sim.sendCommand("STORE\r"));
        ASSERT_TRUE(sim.sendCommand("REPLAY\r"));
        EXPECT_EQ(sim.errors(),
                  "STORE: coordinates.rig is a symbolic link: not appended to, position not "
                  "stored\nREPLAY: coordinates.rig is a symbolic link: not read\n");
        EXPECT_EQ(count(sim.output(), "Replaying"), 0u);
        EXPECT_EQ(count(sim.output(), "not for the console"), 0u);
        ASSERT_TRUE(sim.sendCommand("DELETEALL\r"));
        EXPECT_FALSE(sim.exists(PositionsFile));
        // What the link named is as it was.
        EXPECT_EQ(outside.read(), secret);
        struct stat st {};
        EXPECT_NE(lstat((outside.dir + "/created-through-link").c_str(), &st), 0);
        // The name is free again: STORE makes a file of its own.
        ASSERT_TRUE(sim.sendCommand("STORE\r"));
        EXPECT_EQ(sim.readFile(PositionsFile), record(0, 0, 0, 90, 90, 90));
        expectOrderlyEnd(sim);
    }
}

// ---- Positions file that cannot be written, or vanishes -----------------------

struct ImmutableFile {
    std::string path;
    bool set = false;
    explicit ImmutableFile(const std::string& p) : path(p) {
        set = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
    }
    ~ImmutableFile() {
        if (set) std::system(("chattr -i '" + path + "'").c_str());
    }
};

// STORE reports the failed append on standard error; the file, the machine
// and the rest of the line are unaffected.
TEST(PositionsWrite, UnwritableFileReportsAndChangesNothing) {
    const std::string stored = record(5, 6, 7, 90, 90, 90);
    struct Case {
        const char* name;
        bool asNobody;
    };
    for (const Case& c : {Case{"immutable, controller as root", false},
                          Case{"another user's, controller unprivileged", true}}) {
        SCOPED_TRACE(c.name);
        const std::string unreachable = c.asNobody ? simtest::nobodyCannotRun() : "";
        if (!unreachable.empty()) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.name, unreachable.c_str());
            continue;  // the other case still runs
        }
        Options options;
        options.files = {{PositionsFile, stored}};
        if (c.asNobody) options.wrapper = AsNobody;
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        std::unique_ptr<ImmutableFile> immutable;
        if (!c.asNobody) {
            immutable = std::make_unique<ImmutableFile>(sim.path(PositionsFile));
            if (!immutable->set) continue;  // no chattr here: the other case still runs
        }
        ASSERT_TRUE(dropForAll(sim, "X,8 STORE\r"));  // X first: its number is at 2
        EXPECT_EQ(count(sim.errors(), "STORE: cannot append to coordinates.rig"), 1u);
        EXPECT_EQ(count(sim.output(), "Moving to X=8,"), 1u);
        EXPECT_EQ(sim.readFile(PositionsFile), stored);
        ASSERT_TRUE(dropForAll(sim, "Z,-3\r"));
        EXPECT_EQ(count(sim.output(), echoOf("Z,-3\r")), 1u);
        expectOrderlyEnd(sim);
    }
}

// A small tmpfs of the test's own: a disk that can be filled.
struct SmallDisk {
    std::string dir;
    std::string whyNot;  // empty once mounted
    explicit SmallDisk(const char* size) {
        char pattern[] = "/tmp/cablerig-disk-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string data = std::string("size=") + size + ",mode=0777";
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) != 0)
            whyNot = std::strerror(errno);
    }
    ~SmallDisk() {
        if (whyNot.empty()) umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    // Fills the disk with one file, then frees pages pages of it.
    bool fillAllBut(const std::string& path, long page, long pages) const {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const std::string block(static_cast<std::size_t>(page), 'F');
        off_t size = 0;
        for (ssize_t n = 1; n > 0; size += n) n = write(fd, block.data(), block.size());
        const bool freed = size >= page * pages && ftruncate(fd, size - page * pages) == 0;
        close(fd);
        struct statvfs disk {};
        return freed && statvfs(dir.c_str(), &disk) == 0 &&
               disk.f_bavail == static_cast<fsblkcnt_t>(pages);
    }
    bool fillAllButOnePage(const std::string& path, long page) const {
        return fillAllBut(path, page, 1);
    }
};

// The status and the state file say idle and have stood still (the same
// files, by inode, for 500 ms: the status's own thread writes within
// milliseconds, later on a loaded machine): nothing takes or frees a page of
// the disk until the next command.
bool filesSettled(const SimProcess& sim) {
    const auto identity = [&] {
        std::string seen = sim.readFile("CablerigStatus.json");
        for (const char* name : {"CablerigStatus.json", "CablerigState.txt"}) {
            struct stat st {};
            seen += stat(sim.path(name).c_str(), &st) == 0 ? std::to_string(st.st_ino) : "-";
        }
        return seen;
    };
    return simtest::eventually([&] {
        const std::string before = identity();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return before.find("\"state\": \"idle\"") != std::string::npos && identity() == before;
    });
}

// A STORE cut short by a full disk is undone: the file holds whole records
// only, and the records stored once there is room again read as written. A
// STORE that would have created the file leaves none.
TEST(PositionsWrite, StoreOnAFullDiskLeavesTheFileAsItWas) {
    SmallDisk disk("64k");
    if (!disk.whyNot.empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs for the full disk here: " << disk.whyNot;
    }
    const long page = sysconf(_SC_PAGESIZE);
    // Whole records, ending 34 bytes short of a page: a record's first 34
    // bytes still fit, the rest would need a page the disk does not have.
    constexpr std::size_t RoomInLastPage = 34;
    const std::size_t length = static_cast<std::size_t>(page) - RoomInLastPage;
    std::string records;
    for (long i = 1; records.size() + 2 * 64 < length; ++i) records += record(i, -1, 0, 90, 90, 90);
    const std::string positions =
        "#" + std::string(length - records.size() - 2, '-') + "\n" + records;
    ASSERT_EQ(positions.size(), length);
    const std::size_t stored = count(positions, ";");
    Options options;
    options.workingDirectory = disk.dir;
    options.files = {{PositionsFile, positions}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    // The status and the state file are rewritten at start-up and after every
    // command, each by a rename that frees the old copy's page: the disk is
    // filled only once both say idle and have stood still (the same files, by
    // inode, for 200 ms), so that nothing but the command's taking and the
    // STORE takes a page. The taking is recorded before the command runs, in
    // the state file (written in place: no page) and in the status (a new
    // copy renamed over the last): the test holds the status's old copy open,
    // so that the new copy takes the page left besides the command file's
    // and frees none, and the STORE finds the disk full.
    const auto settled = [&] { return filesSettled(sim); };
    struct HeldOpen {
        int fd = -1;
        explicit HeldOpen(const SimProcess& sim)
            : fd(open(sim.path("CablerigStatus.json").c_str(), O_RDONLY | O_CLOEXEC)) {}
        ~HeldOpen() {
            if (fd >= 0) close(fd);
        }
    };
    constexpr long TakingPages = 2;  // the command file and the new status
    ASSERT_TRUE(settled());
    {
        const HeldOpen old(sim);
        ASSERT_TRUE(disk.fillAllBut(sim.path("filler"), page, TakingPages));
        ASSERT_TRUE(sim.sendCommand("X,5 STORE\r"));
    }
    EXPECT_EQ(count(sim.errors(), "STORE: cannot append to coordinates.rig: No space left"), 1u)
        << sim.errors();
    EXPECT_EQ(sim.readFile(PositionsFile), positions);
    ASSERT_EQ(unlink(sim.path("filler").c_str()), 0);
    ASSERT_TRUE(sim.sendCommand("STORE REPLAY\r"));
    EXPECT_EQ(sim.readFile(PositionsFile), positions + record(5, 0, 0, 90, 90, 90));
    const std::string out = sim.output();
    EXPECT_EQ(count(out, ", S3=90, S4=90, S5=90, sleep=0Moving to"), stored + 1);
    EXPECT_EQ(count(out, "X=5, Y=0, Z=0, S3=90, S4=90, S5=90, sleep=0Moving to"), 1u);
    // With no file yet, a STORE that fails leaves none behind.
    ASSERT_TRUE(sim.sendCommand("DELETEALL\r"));
    ASSERT_TRUE(settled());
    {
        const HeldOpen old(sim);
        ASSERT_TRUE(disk.fillAllBut(sim.path("filler"), page, TakingPages));
        ASSERT_TRUE(sim.sendCommand("STORE\r"));
    }
    EXPECT_EQ(count(sim.errors(), "STORE: cannot append to coordinates.rig: No space left"), 2u);
    EXPECT_FALSE(sim.exists(PositionsFile));
    expectOrderlyEnd(sim);
}

// A command whose taking cannot be recorded (the status cannot be written:
// the disk is full) is not run: a kill during it would leave no
// record that keeps it from running again, and its sender could not see
// that it was taken. It stays in place, standard error says why once, and
// it is taken once space comes back, and runs once.
TEST(FullDisk, ACommandWhoseTakingCannotBeRecordedWaitsInPlace) {
    SmallDisk disk("64k");
    if (!disk.whyNot.empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs for the full disk here: " << disk.whyNot;
    }
    const long page = sysconf(_SC_PAGESIZE);
    Options options;
    options.workingDirectory = disk.dir;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(filesSettled(sim));
    ASSERT_TRUE(disk.fillAllButOnePage(sim.path("filler"), page));
    sim.writeFile(".place.tmp", "X,15000\r");  // takes the last page
    ASSERT_EQ(sim.readFile(".place.tmp"), "X,15000\r") << "the disk was full before the command";
    ASSERT_EQ(std::rename(sim.path(".place.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
    const std::string said =
        "cablerig: CablerigCommands.txt holds 'X,15000\\r': not taken, since its taking cannot "
        "be recorded (cannot write CablerigStatus.json: No space left on device); it stays in "
        "place and is taken once it can be";
    ASSERT_TRUE(eventually([&] { return count(sim.errors(), said) == 1; }, 60s)) << sim.errors();
    std::this_thread::sleep_for(500ms);  // several tries
    EXPECT_EQ(count(sim.errors(), said), 1u) << sim.errors();
    EXPECT_EQ(simtest::afterStartUp(sim.output()), "");
    EXPECT_TRUE(sim.exists(CommandFile));
    ASSERT_EQ(unlink(sim.path("filler").c_str()), 0);
    ASSERT_TRUE(sim.waitForCommandTaken(60s));
    EXPECT_EQ(count(sim.output(), echoOf("X,15000\r")), 1u);
    EXPECT_EQ(count(sim.output(), "Moving to X=15000,"), 1u);
    EXPECT_EQ(count(sim.errors(), "its taking recorded now: CablerigCommands.txt taken"), 1u)
        << sim.errors();
    // The state's record of the command's end may follow the command file's
    // removal: wait for it rather than read the one before.
    EXPECT_TRUE(eventually(
        [&] { return count(sim.readFile("CablerigState.txt"), "commanded 15000 0 0\n") == 1; },
        60s))
        << sim.readFile("CablerigState.txt");
    expectOrderlyEnd(sim);
}

// A STORE never joins its record to a partial one. A file that ends inside a
// record is left as it was, and standard error says why; a last line without
// its line end gets one before the record, so that a comment cannot swallow
// the record nor a number run into it.
TEST(PositionsWrite, StoreNeverJoinsARecordToAPartialOne) {
    const std::string whole = record(1, 2, 3, 90, 90, 90);
    const std::string unterminated = whole.substr(0, whole.size() - 1);
    const std::string stored = record(0, 0, 0, 90, 90, 90);
    struct Case {
        const char* name;
        std::string content;
        std::string after;   // the file after STORE
        const char* report;  // on standard error, or none
        std::size_t replayed;
    };
    const Case cases[] = {
        {"last record lacks its ;", "1,2,3,90,90,90,0", "1,2,3,90,90,90,0",
         "STORE: coordinates.rig ends inside a record (6 of 7 fields): position not stored", 0},
        {"record cut short", whole + whole.substr(0, 20), whole + whole.substr(0, 20),
         "STORE: coordinates.rig ends inside a record (2 of 7 fields): position not stored", 1},
        {"comment without line end", whole + "# last", whole + "# last\n" + stored,
         "STORE: coordinates.rig did not end with a line end: one added before the record", 2},
        {"record without line end", unterminated, unterminated + "\n" + stored,
         "STORE: coordinates.rig did not end with a line end: one added before the record", 2},
        {"empty", "", stored, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.files = {{PositionsFile, c.content}};
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        ASSERT_TRUE(sim.sendCommand("STORE\r"));
        EXPECT_EQ(sim.readFile(PositionsFile), c.after);
        if (c.report != nullptr) {
            EXPECT_EQ(count(sim.errors(), c.report), 1u) << sim.errors();
        } else {
            EXPECT_EQ(sim.errors(), "");
        }
        ASSERT_TRUE(sim.sendCommand("REPLAY\r"));
        const std::string out = sim.output();
        EXPECT_EQ(count(out, ", sleep="), c.replayed);
        EXPECT_EQ(count(out, ", sleep=0Moving to"), c.replayed);  // no field out of place
        expectStillTakesCommands(sim);
        expectOrderlyEnd(sim);
    }
}

// A FIFO or a directory under the positions file's name: STORE and REPLAY
// say what the name is and go on (neither blocks on a FIFO that nobody
// writes or reads), DELETEALL removes the FIFO and reports the directory.
TEST(PositionsWrite, NonRegularFileIsReportedAndNeverBlocks) {
    struct Case {
        const char* name;
        bool isDirectory;
        const char* kind;
    };
    for (const Case& c : {Case{"FIFO", false, "a FIFO"}, Case{"directory", true, "a directory"}}) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.waitForStartUp());
        const std::string path = sim.path(PositionsFile);
        ASSERT_EQ(c.isDirectory ? mkdir(path.c_str(), 0777) : mkfifo(path.c_str(), 0666), 0);
        ASSERT_TRUE(sim.sendCommand("STORE REPLAY\r"));
        EXPECT_EQ(sim.errors(), std::string("STORE: coordinates.rig is ") + c.kind +
                                    ": not appended to, position not stored\n" +
                                    "REPLAY: coordinates.rig is " + c.kind + ": not read\n");
        EXPECT_EQ(count(sim.output(), "Replaying"), 0u);
        ASSERT_TRUE(sim.sendCommand("DELETEALL\r"));
        EXPECT_EQ(sim.exists(PositionsFile), c.isDirectory);
        EXPECT_EQ(count(sim.errors(), "rm: cannot remove 'coordinates.rig'"),
                  c.isDirectory ? 1u : 0u);
        expectStillTakesCommands(sim);
        expectOrderlyEnd(sim);
    }
}

// A replay reads on to the end of the file it opened, whatever happens to the
// name meanwhile; the next REPLAY finds nothing, the next STORE starts anew.
TEST(PositionsWrite, FileThatVanishesDuringAReplayIsReplayedToItsEnd) {
    Options options;
    options.virtualClock = false;     // the dwells take real seconds
    options.realAfterStartUp = true;  // the self-test on the virtual clock
    options.files = {{PositionsFile, record(1, 0, 0, 90, 90, 90, 1) +
                                         record(2, 0, 0, 90, 90, 90, 1) +
                                         record(3, 0, 0, 90, 90, 90, 0)}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand("REPLAY\r"));
    ASSERT_TRUE(sim.waitForOutput("X=1, Y=0"));
    ASSERT_EQ(unlink(sim.path(PositionsFile).c_str()), 0);
    EXPECT_EQ(count(sim.output(), "...done!\n"), 4u);  // only the self-test's
    ASSERT_TRUE(sim.waitForCommandTaken(30s));
    const std::string out = sim.output();
    EXPECT_NE(out.find("X=3, Y=0"), std::string::npos);
    EXPECT_EQ(count(out, "...done!\n"), 5u);
    ASSERT_TRUE(sim.sendCommand("REPLAY\r"));
    EXPECT_EQ(count(sim.output(), "Replaying"), 1u);
    ASSERT_TRUE(sim.sendCommand("STORE\r"));
    EXPECT_EQ(sim.readFile(PositionsFile), record(3, 0, 0, 90, 90, 90));
    expectOrderlyEnd(sim);
}

// A replay runs one version of the file. Rewritten in place under it, the
// replay finishes the record under way and stops, saying so on standard
// error; a file that only grows is replayed to its new end.
TEST(PositionsWrite, ReplayNeverMixesTwoVersionsOfTheFile) {
    // Well past a stdio buffer, so that a reader could resume in new text.
    constexpr int OldRecords = 100;
    std::string old = record(1, 0, 0, 90, 90, 90, 1);  // its dwell is the moment of change
    for (int i = 2; i <= OldRecords; ++i) old += record(i, 0, 0, 90, 90, 90);
    // Other values, shifted by a comment so its fields do not line up with
    // the old ones: a mix of the two would show them.
    std::string rewritten = "# rewritten\n";
    for (int i = 0; i < OldRecords; ++i) rewritten += record(-7, -7018, -9, 45, 45, 45);
    const std::string grown = record(201, 0, 0, 90, 90, 90) + record(202, 0, 0, 90, 90, 90);
    struct Case {
        const char* name;
        bool inPlace;  // rewritten in place, or appended to
        std::size_t replayed;
        std::size_t reported;
    };
    for (const Case& c :
         {Case{"rewritten in place", true, 1, 1}, Case{"grown", false, OldRecords + 2, 0}}) {
        SCOPED_TRACE(c.name);
        Options options;
        options.virtualClock = false;     // the first record's dwell takes a real second
        options.realAfterStartUp = true;  // the self-test on the virtual clock
        options.files = {{PositionsFile, old}};
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        ASSERT_TRUE(sim.placeCommand("REPLAY\r"));
        ASSERT_TRUE(sim.waitForOutput("sleep=1Moving to"));
        if (c.inPlace) {
            sim.writeFile(PositionsFile, rewritten);
        } else {
            std::ofstream(sim.path(PositionsFile), std::ios::binary | std::ios::app) << grown;
        }
        ASSERT_TRUE(sim.waitForCommandTaken(60s));
        const std::string out = sim.output();
        EXPECT_EQ(count(out, ", sleep="), c.replayed);
        EXPECT_EQ(count(out, ", Y=0, Z=0, S3=90, S4=90, S5=90, sleep="), c.replayed);
        EXPECT_EQ(count(out, "7018"), 0u);  // nothing of the new version, not even echoed
        EXPECT_EQ(count(out, "...done!\n"), 5u);
        EXPECT_EQ(count(sim.errors(), "REPLAY: coordinates.rig changed while it was replayed"),
                  c.reported)
            << sim.errors();
        if (!c.inPlace) {
            EXPECT_NE(out.find("X=202, Y=0"), std::string::npos);
        }
        expectStillTakesCommands(sim);
        expectOrderlyEnd(sim);
    }
}

// ---- Two controllers in one directory -------------------------------------------------

// A second controller where one already runs refuses to start: a message
// that names the first one's process, exit status 1, no hardware touched.
// The first goes on alone; once it dies, even killed, a new one starts.
TEST(SecondController, RefusesToStartWhereOneRuns) {
    char pattern[] = "/tmp/cablerig-shared-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    struct Remove {
        std::string dir;
        ~Remove() { std::system(("rm -rf '" + dir + "'").c_str()); }
    } remove{dir};
    Options options;
    options.workingDirectory = dir;
    auto first = std::make_unique<SimProcess>(options);
    ASSERT_TRUE(first->waitForStartUp());
    {
        SimProcess second(options);
        EXPECT_EQ(second.wait(20s), 1);
        EXPECT_NE(second.errors().find("process " + std::to_string(first->pid())),
                  std::string::npos)
            << second.errors();
        EXPECT_EQ(second.output(), "");
        EXPECT_TRUE(second.trace().empty()) << "the second controller touched the hardware";
    }
    expectStillTakesCommands(*first);
    // The command's file goes before the state file says the command ended
    // (so that a kill in between never runs it twice): the kill comes once
    // it says so, as for a controller killed while it waits.
    ASSERT_TRUE(simtest::eventually([&] {
        return first->readFile("CablerigState.txt").find("\nunder_way 0\n") != std::string::npos;
    }));
    const pid_t firstPid = first->pid();
    first.reset();  // killed: the kernel releases what it held
    SimProcess third(options);
    ASSERT_TRUE(third.waitForStartUp());
    // The first left the effector 3 steps below home: the one line the third
    // has to say.
    const std::string errors = third.errors();
    EXPECT_EQ(errors.find("cablerig: the last run (process " + std::to_string(firstPid) + ")"), 0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    expectStillTakesCommands(third);
    expectOrderlyEnd(third);
}

// ---- A writer that does not wait --------------------------------------------------

// The writer rewrites the file in place while its command still runs, with
// the same size and the old modification time (as cp -p or rsync --inplace
// leave it): the new command is not deleted unseen but taken next, and the
// old one does not run again.
TEST(WriterRace, RewriteInPlaceWithTheOldTimeIsTakenNext) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;  // the move takes about 2 s
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    const std::string path = sim.path(CommandFile);
    sim.writeFile(CommandFile, "X,006000\r");
    struct stat original {};
    ASSERT_EQ(stat(path.c_str(), &original), 0);
    // The rewrite must land inside the move, however slow the machine: the
    // controller is frozen while the move runs, and stays so until the
    // rewrite is done.
    ASSERT_TRUE(eventually([&] { return statusState(sim) == "moving"; }, 60s));
    sim.sendSignal(SIGSTOP);
    ASSERT_EQ(statusState(sim), "moving") << "the move ended before it could be frozen";
    ASSERT_TRUE(sim.exists(CommandFile));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "Y,000005\r";  // as long as the first
    }
    const timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    sim.sendSignal(SIGCONT);
    ASSERT_TRUE(sim.waitForOutput("Moving to X=6000, Y=5, Z=0,", 60s));
    ASSERT_TRUE(sim.waitForCommandTaken(60s));
    EXPECT_EQ(count(sim.output(), echoOf("X,006000\r")), 1u);
    EXPECT_EQ(count(sim.output(), echoOf("Y,000005\r")), 1u);
    EXPECT_EQ(count(sim.output(), "commandsLine="), 2u);
    expectOrderlyEnd(sim);
}

// A writer that keeps appending without ever ending the line: the file is
// never taken while it grows (a read it overtakes is not trusted, a line
// without carriage return waits for the file to stand still), the controller
// stays responsive, and once the writer stops the file is taken once.
TEST(WriterRace, FileThatKeepsGrowingIsTakenOnceItStops) {
    constexpr auto Growing = 200ms;
    constexpr auto AppendEvery = 1ms;  // far inside the 50 ms settle time
    // A file without a line end is taken once it has stood still for 50 ms:
    // a writer kept from running that long (a loaded machine) has stopped
    // growing it for the controller, and the attempt shows nothing. It is
    // made again with a new controller.
    constexpr auto GapAllowed = 30ms;
    constexpr int Attempts = 5;
    std::chrono::steady_clock::duration longestGap{};
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        SimProcess sim;
        ASSERT_TRUE(sim.waitForStartUp());
        longestGap = {};
        {
            // From before the file exists: an empty file that stands still
            // for the settle time before its first bytes is taken as it is.
            auto last = std::chrono::steady_clock::now();
            std::ofstream out(sim.path(CommandFile), std::ios::binary);
            out << "X,16 ";
            out.flush();
            const auto end = last + Growing;
            while (last < end) {
                out << "\nmore" << std::flush;
                const auto now = std::chrono::steady_clock::now();
                longestGap = std::max(longestGap, now - last);
                last = now;
                std::this_thread::sleep_for(AppendEvery);
            }
        }
        if (longestGap >= GapAllowed) continue;
        EXPECT_EQ(count(sim.output(), "commandsLine="), 0u);
        ASSERT_TRUE(sim.waitForCommandTaken(60s));
        EXPECT_EQ(count(sim.output(), "commandsLine='X,16 \nmore"), 1u);
        EXPECT_EQ(count(sim.output(), "Moving to X=16,"), 1u);
        expectStillTakesCommands(sim);
        expectOrderlyEnd(sim);
        return;
    }
    FAIL() << "in " << Attempts << " attempts the writer never kept appending without a gap of "
           << std::chrono::duration_cast<std::chrono::milliseconds>(GapAllowed).count()
           << " ms (the last: "
           << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms)";
}

// ---- SIGINT ----------------------------------------------------------------------

// During start-up: the whole start-up still runs, no pass follows, and a
// command file already waiting is left untouched.
TEST(Sigint, AtStartUpTheSelfTestCompletesAndNoCommandRuns) {
    Options options;
    options.virtualClock = false;  // the self-test takes 7.2 real seconds
    options.files = {{CommandFile, "X,15\r"}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForOutput("Koordinates in steps:"));
    sim.interrupt();
    expectOrderlyEnd(sim, /*alreadyStopping=*/true);
    EXPECT_EQ(sim.output(), simtest::StartUpOutput);
    EXPECT_EQ(sim.readFile(CommandFile), "X,15\r");
}

// Counts the step pulses of one pin ("digitalWrite PIN 1") in a trace.
std::size_t pulses(const std::vector<std::string>& calls, int pin) {
    // A count: never negative.
    return static_cast<std::size_t>(
        std::count(calls.begin(), calls.end(), "digitalWrite " + std::to_string(pin) + " 1"));
}

// During a move: the move completes (every step of its longest cable), the
// file is deleted, then the shutdown.
TEST(Sigint, DuringAMoveTheMoveCompletes) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand("X,100000\r"));
    ASSERT_TRUE(sim.waitForOutput("length1New - length1 = 90337.000000"));
    sim.interrupt();
    expectOrderlyEnd(sim, /*alreadyStopping=*/true);
    EXPECT_FALSE(sim.exists(CommandFile));
    const auto calls = simtest::traceCalls(sim.trace());
    EXPECT_EQ(pulses(calls, 25), 90337u);  // winch 1, the longest axis
    EXPECT_EQ(pulses(calls, 21), 61281u);
    EXPECT_EQ(pulses(calls, 23), 21366u);
}

// During a replay with dwells: every record and its dwell, then "...done!".
TEST(Sigint, DuringAReplayWithDwellsTheReplayCompletes) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;  // the self-test on the virtual clock
    options.files = {{PositionsFile, record(1, 0, 0, 90, 90, 90, 1) +
                                         record(2, 0, 0, 90, 90, 90, 1) +
                                         record(3, 0, 0, 90, 90, 90, 1)}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand("REPLAY\r"));
    ASSERT_TRUE(sim.waitForOutput("X=1, Y=0"));
    sim.interrupt();
    expectOrderlyEnd(sim, /*alreadyStopping=*/true);
    const std::string out = simtest::afterStartUp(sim.output());
    EXPECT_NE(out.find("X=3, Y=0"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 9), "...done!\n");
    const auto calls = simtest::traceCalls(sim.trace());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sleep 1"), 3);
    EXPECT_FALSE(sim.exists(CommandFile));
}

// During a jog, once or in a burst of 100: the jog makes every step with its
// full pauses, prints its end, and the shutdown follows.
class SigintDuringAJog : public ::testing::TestWithParam<int> {};

TEST_P(SigintDuringAJog, TheJogCompletesWithEveryPause) {
    constexpr int JogSteps = 25;
    constexpr std::uint64_t StepTime_us = 2 * 20000;  // P2: driver wait + jog pause
    {
        const int signals = GetParam();
        Options options;
        options.virtualClock = false;     // signals land inside real pauses
        options.realAfterStartUp = true;  // the self-test on the virtual clock
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        ASSERT_TRUE(sim.placeCommand("P2,-" + std::to_string(JogSteps) + "\r"));
        ASSERT_TRUE(sim.waitForOutput("motorP2(-25)\n"));
        for (int i = 0; i < signals; ++i) sim.interrupt();
        expectOrderlyEnd(sim, /*alreadyStopping=*/true);
        EXPECT_EQ(count(sim.output(), "P2 moved!\n"), 1u);
        EXPECT_FALSE(sim.exists(CommandFile));
        // The jog's steps and their pauses: none cut short by a signal.
        const std::string trace = sim.trace();
        std::istringstream in(trace);
        std::string line;
        std::uint64_t first_us = 0, last_us = 0;
        int pauses = 0;
        std::uint64_t t = 0;
        bool afterStartUp = false;
        int selfTestSteps = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            long long a = 0;
            fields >> t >> name >> a;
            if (name == "usleep" && a == 20000 && !afterStartUp) {
                // 80 self-test steps, each the driver's wait and a pause.
                if (++selfTestSteps == 160) afterStartUp = true;
                continue;
            }
            if (afterStartUp && name == "usleep" && a == 20000) {
                if (pauses++ == 0) first_us = t;
                last_us = t;
            }
        }
        EXPECT_EQ(pauses, 2 * JogSteps);
        EXPECT_GE(last_us - first_us, (JogSteps - 1) * StepTime_us + StepTime_us / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SigintDuringAJog, ::testing::Values(1, 100),
                         [](const ::testing::TestParamInfo<int>& test) {
                             return test.param == 1 ? std::string("Once")
                                                    : std::to_string(test.param) + "Times";
                         });

// ---- Long runs ----------------------------------------------------------------------

// A move of more than 100 s of machine time completes with every step, and
// the controller's memory stays flat while it runs.
TEST(LongRuns, MoveOfOverAHundredSecondsCompletes) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand("X,220000\r"));
    ASSERT_TRUE(sim.waitForOutput("length1New - length1 = "));
    const long rssAtStart_kB = statusKb(sim.pid(), "VmRSS:");
    long rssPeak_kB = rssAtStart_kB;
    ASSERT_TRUE(eventually(
        [&] {
            rssPeak_kB = std::max(rssPeak_kB, statusKb(sim.pid(), "VmRSS:"));
            return !sim.exists(CommandFile);
        },
        240s));
    expectStillTakesCommands(sim, "Servo3,1\r");  // moves no winch
    expectOrderlyEnd(sim);
    const std::string out = sim.output();
    const auto at = out.find("length1New - length1 = ");
    ASSERT_NE(at, std::string::npos);
    const long longest = std::atol(out.c_str() + at + 23);
    EXPECT_GT(longest * 500, 100000000L);  // over 100 s at 500 us per step
    const auto calls = simtest::traceCalls(sim.trace());
    EXPECT_EQ(pulses(calls, 25), static_cast<std::size_t>(longest));
    EXPECT_NE(out.find("Moving to X=220000, Y=0, Z=0, Servo3=91,"), std::string::npos);
    // Nothing is allocated per step: a few pages of slack for stdio and the
    // sanitizers' own bookkeeping.
    constexpr long FlatSlack_kB = 2048;
    std::printf("VmRSS at the move's start %ld kB, peak %ld kB\n", rssAtStart_kB, rssPeak_kB);
    EXPECT_LT(rssPeak_kB - rssAtStart_kB, FlatSlack_kB);
}

// A replay of 10000 records completes, in order, with memory flat.
TEST(LongRuns, ReplayOfTenThousandRecordsCompletes) {
    constexpr int Records = 10000;
    std::string positions;
    constexpr int Marked = 1000;  // this record's S3 is 91: memory is sampled from here on
    for (int i = 0; i < Records; ++i) {
        positions += record(i % 7, (i % 5) - 2, i % 3, i == Marked ? 91 : 90, 90, 90);
    }
    Options options;
    options.files = {{PositionsFile, positions}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.placeCommand("REPLAY\r"));
    ASSERT_TRUE(sim.waitForOutput("S3=91,", 120s));
    const long rssEarly_kB = statusKb(sim.pid(), "VmRSS:");
    long rssPeak_kB = rssEarly_kB;
    ASSERT_TRUE(eventually(
        [&] {
            rssPeak_kB = std::max(rssPeak_kB, statusKb(sim.pid(), "VmRSS:"));
            return !sim.exists(CommandFile);
        },
        240s));
    expectStillTakesCommands(sim, "Servo4,1\r");
    expectOrderlyEnd(sim);
    const std::string out = sim.output();
    EXPECT_EQ(count(out, ", sleep=0Moving to"), static_cast<std::size_t>(Records));
    EXPECT_NE(out.find("...done!\ncommandsLine='Servo4,1\r'"), std::string::npos);
    constexpr long FlatSlack_kB = 2048;
    std::printf("VmRSS at record %d %ld kB, peak %ld kB\n", Marked, rssEarly_kB, rssPeak_kB);
    EXPECT_LT(rssPeak_kB - rssEarly_kB, FlatSlack_kB);
}

// ---- The positions file's lock --------------------------------------------------

// STORE appends under the positions file's lock (flock), which the
// pendant's dwell edit holds while it exchanges the file for its new
// version: a STORE that comes meanwhile waits for the lock, and then
// appends to the file the name holds, never to the version taken away.
TEST(PositionsLock, StoreWaitsAndAppendsToTheFileTheNameHoldsThen) {
    Options options;
    options.files = {{PositionsFile, "# old\n"}};
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    const std::string path = sim.path(PositionsFile);
    const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ASSERT_EQ(flock(old, LOCK_EX), 0);
    ASSERT_TRUE(sim.placeCommand("STORE\r"));
    // Taken: from here the STORE waits for the lock (an unlocked one has
    // appended to the old version at once).
    ASSERT_TRUE(eventually(
        [&] {
            return sim.readFile("CablerigStatus.json").find("\"line\": \"STORE\\r\"") !=
                   std::string::npos;
        },
        20s));
    // The edit's exchange, as far as the name goes, then its lock let go.
    sim.writeFile("new.rig", "# new\n");
    ASSERT_EQ(rename(sim.path("new.rig").c_str(), path.c_str()), 0);
    ASSERT_EQ(flock(old, LOCK_UN), 0);
    ASSERT_TRUE(sim.waitForCommandTaken());
    EXPECT_EQ(sim.readFile(PositionsFile), "# new\n" + record(0, 0, 0, 90, 90, 90));
    char bytes[256];
    const ssize_t n = pread(old, bytes, sizeof bytes, 0);
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0), "# old\n");
    close(old);
    EXPECT_EQ(sim.errors(), "");
    expectOrderlyEnd(sim);
}

// A STORE that waits for the lock and is cut short by an abort or the
// immediate stop stores nothing, and says so as a lock held for its whole
// wait does: the command's result is what cut it short (aborted, stopped),
// never done, and the stop's report names the STORE as what was under way.
TEST(PositionsLock, StoreCutShortWhileWaitingStoresNothingAndSaysSo) {
    struct Case {
        const char* name;
        int signal;
        int exitStatus;      // -1: the controller runs on
        const char* result;  // of the STORE's command file
        const char* said;    // on standard error, besides the STORE's own line
    };
    const Case cases[] = {
        {"an abort", SIGUSR1, -1, "aborted", "cablerig: abort: cut short the STORE into"},
        {"the immediate stop", SIGTERM, 143, "stopped",
         "immediate stop (SIGTERM): cut short the STORE into"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.files = {{PositionsFile, "# old\n"}};
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        const int held = open(sim.path(PositionsFile).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        ASSERT_TRUE(sim.placeCommand("STORE\r"));
        ASSERT_TRUE(eventually(
            [&] {
                return sim.readFile("CablerigStatus.json").find("\"line\": \"STORE\\r\"") !=
                       std::string::npos;
            },
            20s));
        std::this_thread::sleep_for(200ms);  // well inside its 5 s wait
        sim.sendSignal(c.signal);
        const std::string result = std::string("\"result\": \"") + c.result + "\"";
        if (c.exitStatus >= 0) {
            EXPECT_EQ(sim.wait(10s), c.exitStatus);
        } else {
            ASSERT_TRUE(sim.waitForCommandTaken(5s));
        }
        ASSERT_TRUE(eventually(
            [&] { return sim.readFile("CablerigStatus.json").find(result) != std::string::npos; },
            5s))
            << sim.readFile("CablerigStatus.json");
        const std::string errors = sim.errors();
        EXPECT_EQ(count(errors,
                        "STORE: coordinates.rig is locked by another process (an edit of "
                        "the file): position not stored\n"),
                  1u)
            << errors;
        EXPECT_EQ(count(errors, c.said), 1u) << errors;
        EXPECT_EQ(count(errors, "Interrupted system call"), 0u) << errors;
        EXPECT_EQ(count(errors, "nothing was under way"), 0u) << errors;
        EXPECT_EQ(sim.readFile(PositionsFile), "# old\n");
        close(held);
        if (c.exitStatus < 0) {
            expectStillTakesCommands(sim);
            expectOrderlyEnd(sim);
        }
    }
}

}  // namespace
