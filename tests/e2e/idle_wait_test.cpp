// The idle controller's wait for its next command, end to end at real pace
// (the start-up on the virtual clock): a command is taken however it
// arrives, SIGINT and SIGTERM end the wait at once, a moved working
// directory still serves, a removed one is reported. Each runs on the
// simulator without the watch's rescan (cablerig-sim-events-only), so that
// what it takes it can only have seen through an inotify event, a signal's
// wake-up or the retry of a file not yet to be taken, and on the simulator
// with the busy poll (cablerig-sim-busy-poll), the setting that keeps the
// specified loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.h"

using simtest::Options;
using simtest::SimProcess;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CommandFile = "CablerigCommands.txt";
// Long enough for any pass to have taken a file that it could take.
constexpr auto Unnoticed = 300ms;
// Wall time from a signal to the exit: a shutdown on a loaded machine, under
// the sanitizers (2.2 s seen there beside six other stages). Without a
// wake-up the events-only controller would sleep for a day, so any bound
// below the wait's own 10 s tells the two apart.
constexpr auto StopWithin = 6s;

struct Variant {
    const char* name;
    const char* binary;
    bool watches;  // false: the busy poll
};
const Variant Variants[] = {
    {"EventsOnly", CABLERIG_SIM_EVENTS_ONLY_PATH, true},
    {"BusyPoll", CABLERIG_SIM_BUSY_POLL_PATH, false},
};

void PrintTo(const Variant& v, std::ostream* out) {
    *out << v.name;
}

Options atRealPace(const Variant& v) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;
    options.binary = v.binary;
    return options;
}

std::string echoOf(const std::string& line) {
    return "commandsLine='" + line + "'\n";
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Standard error at real pace may tell of late step passes on a busy
// machine; of the watch it says nothing while the directory is there.
void expectNoWatchReport(const SimProcess& sim) {
    const std::string errors = sim.errors();
    EXPECT_EQ(errors.find("cannot watch"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("working directory"), std::string::npos) << errors;
}

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The ways a writer puts a command into the directory.
void byRename(const std::string& dir, const std::string& bytes) {
    const std::string staging = dir + "/.staging";
    const int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    writeAll(fd, bytes);
    close(fd);
    ASSERT_EQ(std::rename(staging.c_str(), (dir + "/" + CommandFile).c_str()), 0);
}

// Created under its own name, written a moment later, closed: the file is
// first seen empty.
void inPlace(const std::string& dir, const std::string& bytes) {
    const int fd = open((dir + "/" + CommandFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(5ms);
    writeAll(fd, bytes);
    close(fd);
}

class IdleWait : public ::testing::TestWithParam<Variant> {};

std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

// Each way of writing, with and without a line end, one after another in
// one controller: each command is taken once and runs.
TEST_P(IdleWait, TakesACommandHoweverItIsWritten) {
    struct Case {
        const char* name;
        void (*put)(const std::string& dir, const std::string& bytes);
        std::string line;
    };
    const Case cases[] = {
        {"renamed into place", byRename, "X,1\r"},
        {"written in place", inPlace, "X,2\r"},
        {"written in place, no line end (settles)", inPlace, "X,3"},
        {"renamed into place again", byRename, "X,4\r"},
    };
    SimProcess sim(atRealPace(GetParam()));
    ASSERT_TRUE(sim.waitForStartUp());
    std::this_thread::sleep_for(Unnoticed);  // well into the idle wait
    for (const Case& c : cases) {
        c.put(sim.dir(), c.line);
        EXPECT_TRUE(sim.waitForOutput(echoOf(c.line), 10s)) << c.name;
        EXPECT_TRUE(sim.waitForCommandTaken(10s)) << c.name;
        std::this_thread::sleep_for(Unnoticed);
    }
    const std::string out = sim.output();
    for (const Case& c : cases) EXPECT_EQ(count(out, echoOf(c.line)), 1u) << c.name;
    EXPECT_NE(out.find("Moving to X=10,"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
    expectNoWatchReport(sim);
}

// SIGINT (orderly: exit 0) and SIGTERM (immediate: 143) while idle.
TEST_P(IdleWait, SignalsEndTheWaitAtOnce) {
    for (const auto& [signum, exitStatus] : {std::pair{SIGINT, 0}, std::pair{SIGTERM, 143}}) {
        SimProcess sim(atRealPace(GetParam()));
        ASSERT_TRUE(sim.waitForStartUp());
        std::this_thread::sleep_for(Unnoticed);
        const auto sent = Clock::now();
        sim.sendSignal(signum);
        EXPECT_EQ(sim.wait(10s), exitStatus) << signum;
        EXPECT_LT(Clock::now() - sent, StopWithin) << signum;
        const auto calls = simtest::traceCalls(sim.trace());
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "gpioTerminate") << signum;
    }
}

// The directory renamed while the controller waits in it: the controller
// still works there, under its new name.
TEST_P(IdleWait, MovedDirectoryStillServesUnderItsNewName) {
    char pattern[] = "/tmp/cablerig-idle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string parent = pattern;
    const std::string before = parent + "/rig", after = parent + "/rig-moved";
    ASSERT_EQ(mkdir(before.c_str(), 0777), 0);
    Options options = atRealPace(GetParam());
    options.workingDirectory = before;
    {
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        std::this_thread::sleep_for(Unnoticed);
        ASSERT_EQ(std::rename(before.c_str(), after.c_str()), 0);
        std::this_thread::sleep_for(Unnoticed);
        byRename(after, "Y,7\r");
        EXPECT_TRUE(sim.waitForOutput(echoOf("Y,7\r"), 10s));
        const std::string moved = after + "/" + CommandFile;
        EXPECT_TRUE(simtest::eventually([&] { return access(moved.c_str(), F_OK) != 0; }, 10s));
        std::this_thread::sleep_for(Unnoticed);  // the command's end told, idle again
        EXPECT_EQ(sim.stop(), 0);
        expectNoWatchReport(sim);
    }
    EXPECT_EQ(std::system(("rm -rf '" + parent + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, IdleWait, ::testing::ValuesIn(Variants), variantName);

// The directory removed: nothing can be created in it any more, and a new
// directory of the same name is another directory (the command file is
// named relative to the working directory). No event says so while the
// controller's working directory holds it: the watch's rescan finds it
// (cablerig-sim, the rescan as built), says so once, and either way the
// controller keeps its outputs until SIGINT ends it in order.
class RemovedDirectory : public ::testing::TestWithParam<Variant> {};

const Variant AsBuilt[] = {
    {"Watch", CABLERIG_SIM_PATH, true},
    {"BusyPoll", CABLERIG_SIM_BUSY_POLL_PATH, false},
};

TEST_P(RemovedDirectory, IsReportedAndTheControllerStillStopsInOrder) {
    char pattern[] = "/tmp/cablerig-idle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string parent = pattern;
    const std::string rig = parent + "/rig";
    ASSERT_EQ(mkdir(rig.c_str(), 0777), 0);
    Options options = atRealPace(GetParam());
    options.workingDirectory = rig;
    {
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        std::this_thread::sleep_for(Unnoticed);
        ASSERT_EQ(std::system(("rm -rf '" + rig + "'").c_str()), 0);
        const std::string report = "the working directory was removed";
        if (GetParam().watches) {
            EXPECT_TRUE(simtest::eventually(
                [&] { return sim.errors().find(report) != std::string::npos; }, 10s));
        }
        ASSERT_EQ(mkdir(rig.c_str(), 0777), 0);
        byRename(rig, "X,9\r");
        std::this_thread::sleep_for(Unnoticed);
        EXPECT_EQ(sim.output().find(echoOf("X,9\r")), std::string::npos);
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_EQ(count(sim.errors(), report), GetParam().watches ? 1u : 0u) << sim.errors();
        EXPECT_EQ(simtest::traceCalls(sim.trace()).back(), "gpioTerminate");
    }
    EXPECT_EQ(std::system(("rm -rf '" + parent + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, RemovedDirectory, ::testing::ValuesIn(AsBuilt), variantName);

// ---- What the watch sees besides a new file -------------------------------------

const Variant& eventsOnly() {
    return Variants[0];
}

// A file the controller may not write, made writable: a change of mode.
TEST(IdleWatch, FileMadeWritableIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the controller as another user";
    const std::string unreachable = simtest::nobodyCannotRun(eventsOnly().binary);
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    Options options = atRealPace(eventsOnly());
    options.wrapper = simtest::AsNobody;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    sim.writeFile(CommandFile, "X,21\r");  // root's, mode 0644: not for nobody
    std::this_thread::sleep_for(Unnoticed);
    EXPECT_EQ(sim.output().find(echoOf("X,21\r")), std::string::npos);
    ASSERT_EQ(chmod(sim.path(CommandFile).c_str(), 0666), 0);
    EXPECT_TRUE(sim.waitForCommandTaken(10s));
    EXPECT_EQ(count(sim.output(), echoOf("X,21\r")), 1u);
    EXPECT_EQ(sim.stop(), 0);
}

// A file that could not be deleted waits for a change of its content: a
// rewrite in place (it cannot be renamed over here) is seen when it is
// closed, and while the writer still holds it open. The file is root's in a
// sticky directory, the controller nobody: it cannot remove the file, and
// still writes its own status and state file, without which it would take
// no command.
TEST(IdleWatch, RewriteOfAnUndeletableFileIsSeen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the controller as another user";
    const std::string unreachable = simtest::nobodyCannotRun(eventsOnly().binary);
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    Options options = atRealPace(eventsOnly());
    options.wrapper = simtest::AsNobody;
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    struct stat dir {};
    ASSERT_EQ(stat(sim.dir().c_str(), &dir), 0);
    ASSERT_EQ(chmod(sim.dir().c_str(), (dir.st_mode & 07777) | S_ISVTX), 0);
    sim.writeFile(CommandFile, "X,31\r");
    ASSERT_EQ(chmod(sim.path(CommandFile).c_str(), 0666), 0);
    // Each rewrite comes once the controller has failed to remove the file
    // and is well into its idle wait. It is one write of the same length at
    // the start: a truncation and a write are two changes, and an empty file
    // left standing for 50 ms by a writer slowed down between them would be
    // taken as it is.
    const auto removalsFailed = [&](std::size_t n) {
        return simtest::eventually([&] { return count(sim.errors(), "cannot remove") >= n; }, 60s);
    };
    EXPECT_TRUE(sim.waitForOutput("Moving to X=31,", 60s));
    ASSERT_TRUE(removalsFailed(1)) << sim.errors();
    std::this_thread::sleep_for(Unnoticed);
    int fd = open(sim.path(CommandFile).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writeAll(fd, "X,32\r");
    close(fd);
    EXPECT_TRUE(sim.waitForOutput("Moving to X=63,", 60s));
    ASSERT_TRUE(removalsFailed(2)) << sim.errors();
    std::this_thread::sleep_for(Unnoticed);
    fd = open(sim.path(CommandFile).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writeAll(fd, "X,33\r");
    EXPECT_TRUE(sim.waitForOutput("Moving to X=96,", 60s));
    close(fd);
    ASSERT_TRUE(removalsFailed(3)) << sim.errors();
    std::this_thread::sleep_for(Unnoticed);
    EXPECT_EQ(count(sim.output(), "commandsLine="), 3u);
    EXPECT_EQ(count(sim.errors(), "cannot remove"), 3u) << sim.errors();
    EXPECT_EQ(chmod(sim.dir().c_str(), dir.st_mode & 07777), 0);
    EXPECT_EQ(sim.stop(), 0);
}

// A writer's lock on the command file keeps it from being taken; its end
// makes no event, and the retry takes the file.
TEST(IdleWatch, FileTakenOnceItsWriterLetsGoOfItsLock) {
    SimProcess sim(atRealPace(eventsOnly()));
    ASSERT_TRUE(sim.waitForStartUp());
    sim.writeFile(".staging", "Z,41\r");
    const int fd = open(sim.path(".staging").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(std::rename(sim.path(".staging").c_str(), sim.path(CommandFile).c_str()), 0);
    std::this_thread::sleep_for(Unnoticed);
    EXPECT_TRUE(sim.exists(CommandFile));
    EXPECT_EQ(sim.output().find(echoOf("Z,41\r")), std::string::npos);
    close(fd);
    EXPECT_TRUE(sim.waitForCommandTaken(10s));
    EXPECT_EQ(count(sim.output(), echoOf("Z,41\r")), 1u);
    EXPECT_EQ(sim.stop(), 0);
}

// More events than the kernel queues while the controller is held: the
// command's own event is lost, and the overflow makes it look.
TEST(IdleWatch, CommandWhoseEventWasLostInAnOverflowIsTaken) {
    SimProcess sim(atRealPace(eventsOnly()));
    ASSERT_TRUE(sim.waitForStartUp());
    std::this_thread::sleep_for(Unnoticed);
    int queued = 16384;  // the kernel's default
    if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(limit, "%d", &queued) != 1) queued = 16384;
        std::fclose(limit);
    }
    sim.sendSignal(SIGSTOP);
    // Two events per rename.
    const std::string a = sim.path(".flood-a"), b = sim.path(".flood-b");
    sim.writeFile(".flood-a", "");
    for (int i = 0; i < queued; ++i) {
        ASSERT_EQ(
            std::rename(i % 2 == 0 ? a.c_str() : b.c_str(), i % 2 == 0 ? b.c_str() : a.c_str()), 0);
    }
    byRename(sim.dir(), "Y,51\r");
    sim.sendSignal(SIGCONT);
    EXPECT_TRUE(sim.waitForCommandTaken(10s));
    EXPECT_EQ(count(sim.output(), echoOf("Y,51\r")), 1u);
    EXPECT_EQ(sim.stop(), 0);
}

// ---- What the wait costs ----------------------------------------------------------

// CPU time (user and system) the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return -1;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // After the command name in parentheses (which may hold spaces): the
    // state is field 3, utime and stime fields 14 and 15.
    const char* after = std::strrchr(text, ')');
    if (n == 0 || after == nullptr) return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
        return -1;
    }
    return static_cast<long>(utime + stime);
}

// Another file of the directory written without pause (a log, a camera's
// frames) while the controller waits: its writes must not wake the wait, so
// the controller uses next to no CPU, and a command still comes through at
// once. The bound is far above the wait's own cost and far below the core
// that a wake-up per write takes, so a loaded machine cannot blur the two.
TEST(IdleWatch, WritesToAnotherFileCostTheWaitNothing) {
    SimProcess sim(atRealPace(eventsOnly()));
    ASSERT_TRUE(sim.waitForStartUp());
    std::this_thread::sleep_for(Unnoticed);
    const int fd = open(sim.path("camera.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<bool> writing{true};
    std::atomic<long> writes{0};
    // One byte over and over at the start: many writes, no disk filled.
    std::thread writer([&] {
        while (writing.load()) {
            if (pwrite(fd, "x", 1, 0) == 1) ++writes;
        }
    });
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const long before = cpuTicks(sim.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(2s);
    const long after = cpuTicks(sim.pid());
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    byRename(sim.dir(), "X,61\r");
    const bool taken = sim.waitForOutput(echoOf("X,61\r"), 10s);
    writing = false;
    writer.join();
    close(fd);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    const double share = static_cast<double>(after - before) / ticksPerSecond / elapsed_s;
    EXPECT_LT(share, 0.2) << "the idle controller used " << share * 100 << " % of a core while "
                          << writes.load() << " writes went to another file";
    EXPECT_GT(writes.load(), 1000);
    EXPECT_TRUE(taken);
    EXPECT_EQ(sim.stop(), 0);
}

// ---- A file system mounted over the working directory -----------------------------

// Mounted over (here a bind mount in the controller's own mount namespace,
// where the writer writes too): the path names another directory, and the
// command files written there never reach the controller. No event says
// so: the rescan finds it, says so once on standard error and in the status,
// and the controller stays in its own directory (its lock, status and state
// are there); the command is not taken. Unmounted, it is said again once.
TEST(IdleWatch, ADirectoryMountedOverThePathIsReportedAndNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a mount namespace of its own";
    if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "unshare -m is not permitted here";
    }
    char pattern[] = "/tmp/cablerig-mount-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string parent = pattern;
    const std::string rig = parent + "/rig", other = parent + "/other";
    ASSERT_EQ(mkdir(rig.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
    Options options = atRealPace(AsBuilt[0]);
    options.workingDirectory = rig;
    options.wrapper = {"unshare", "-m", "--propagation", "private"};
    {
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        // In the controller's mount namespace, as whatever writes there sees it.
        const std::string inside = "nsenter -t " + std::to_string(sim.pid()) + " -m ";
        ASSERT_EQ(std::system((inside + "mount --bind '" + other + "' '" + rig + "'").c_str()), 0);
        ASSERT_EQ(
            std::system((inside + "sh -c \"printf 'X,71\\r' > '" + rig + "/" + CommandFile + "'\"")
                            .c_str()),
            0);
        const std::string report = " is no longer the directory this controller works in";
        EXPECT_TRUE(simtest::eventually(
            [&] { return sim.errors().find(report) != std::string::npos; }, 10s))
            << sim.errors();
        // Its status, in its own directory (seen from here, unmounted).
        EXPECT_TRUE(simtest::eventually(
            [&] {
                return sim.readFile("CablerigStatus.json").find("names another directory now") !=
                       std::string::npos;
            },
            10s));
        std::this_thread::sleep_for(Unnoticed);
        EXPECT_EQ(sim.output().find(echoOf("X,71\r")), std::string::npos);
        EXPECT_EQ(access((other + "/" + CommandFile).c_str(), F_OK), 0);  // not taken
        ASSERT_EQ(std::system((inside + "umount '" + rig + "'").c_str()), 0);
        EXPECT_TRUE(simtest::eventually(
            [&] {
                return sim.errors().find("leads to this controller's directory again") !=
                       std::string::npos;
            },
            10s))
            << sim.errors();
        EXPECT_EQ(count(sim.errors(), report), 1u) << sim.errors();
        byRename(rig, "X,72\r");
        EXPECT_TRUE(sim.waitForOutput(echoOf("X,72\r"), 10s));
        EXPECT_EQ(sim.stop(), 0);
    }
    EXPECT_EQ(std::system(("rm -rf '" + parent + "'").c_str()), 0);
}

}  // namespace
