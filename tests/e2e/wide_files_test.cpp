// Files past the 32-bit limits of time and size. On a 32-bit Pi (armhf)
// time_t and off_t are 32 bits wide unless the build asks otherwise, and then
// stat fails with EOVERFLOW for a file dated after 19 January 2038 or of
// 2 GiB or more: the command file would never be taken, and STORE would fail.
// These run on every architecture the suite is built for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/sim_process.h"

namespace {

using simtest::SimProcess;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* PositionsFile = "coordinates.rig";

// Writes bytes as the command file with the given modification time (s since
// 1970), by a rename into place, and waits until the controller has taken it.
bool sendDated(const SimProcess& sim, const std::string& bytes, std::int64_t modified_s) {
    const std::string tmp = sim.path(".dated.tmp");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
    timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modified_s);
    if (utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) return false;
    struct stat st {};
    if (stat(tmp.c_str(), &st) != 0 || st.st_mtim.tv_sec != times[1].tv_sec) return false;
    if (rename(tmp.c_str(), sim.path(CommandFile).c_str()) != 0) return false;
    return sim.waitForCommandTaken(std::chrono::seconds(10));
}

TEST(WideFiles, CommandFileDatedAfter2038IsTaken) {
    struct Case {
        const char* line;
        std::int64_t modified_s;
    };
    const Case cases[] = {
        {"X,1\r", 2147483647},  // 2038-01-19 03:14:07, the last second of 32 bits
        {"X,2\r", 2147483648},  // one second later
        {"X,3\r", 4102444800},  // 2100-01-01, past 2^32 too
    };
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modified_s);
        ASSERT_TRUE(sendDated(sim, c.line, c.modified_s)) << "not taken: " << sim.errors();
        EXPECT_NE(sim.output().find(std::string("commandsLine='") + c.line + "'"),
                  std::string::npos);
    }
    EXPECT_EQ(sim.errors(), "");
    EXPECT_EQ(sim.stop(), 0);
}

// A positions file past 4 GiB, sparse so that it costs no disk: a comment
// line that holds a 4 GiB hole, then a whole record. STORE appends to its
// end (it reads the file through first, to see how it ends; a comment's
// bytes it passes over at memory speed).
TEST(WideFiles, StoreAppendsToAPositionsFileBeyond4GiB) {
    const std::string last = "\n      1,       2,       3,      90,      90,      90,        0;\n";
    const std::string origin = "      0,       0,       0,      90,      90,      90,        0;\n";
    constexpr off_t LastAt = (off_t{1} << 32) + 100;
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    {
        const int fd = open(sim.path(PositionsFile).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        const ssize_t comment = write(fd, "#", 1);
        const ssize_t n = pwrite(fd, last.data(), last.size(), LastAt);
        close(fd);
        ASSERT_EQ(comment, 1);
        ASSERT_EQ(n, static_cast<ssize_t>(last.size()));
    }
    // Reading 4 GiB through takes seconds, under qemu-user half a minute on
    // an idle machine and several beside the other test stages.
    ASSERT_TRUE(sim.sendCommand("STORE\r", std::chrono::seconds(280)));
    EXPECT_EQ(sim.errors(), "");

    const int fd = open(sim.path(PositionsFile).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, LastAt + static_cast<off_t>(last.size() + origin.size()));
    std::string tail(last.size() + origin.size(), '\0');
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), LastAt), static_cast<ssize_t>(tail.size()));
    close(fd);
    EXPECT_EQ(tail, last + origin);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
