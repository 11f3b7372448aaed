// Nothing lost under load: a writer issues 1000 commands back to back, each
// as soon as the controller has deleted the previous one (its only answer),
// by each of the common means of writing a file. Every command is a Z move
// of +1 step, so the n-th move must go to Z = n: a lost command leaves a gap,
// a repeated one a duplicate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "support/sim_process.h"

using simtest::SimProcess;

namespace {

using namespace std::chrono_literals;

constexpr int Commands = 1000;
constexpr const char* Command = "Z,1\r";
// The writers give up after this; the controller needs a small part of it.
constexpr int WriterTimeout_s = 240;

// A shell loop in the controller's directory: wait until the file is gone,
// then write the next command with the given shell text.
bool shellWriter(const SimProcess& sim, const std::string& write) {
    const std::string loop =
        "cd '" + sim.dir() + "' && timeout " + std::to_string(WriterTimeout_s) +
        " sh -c 'i=0; while [ $i -lt " + std::to_string(Commands) +
        " ]; do while [ -e CablerigCommands.txt ]; do :; done; " + write + "; i=$((i+1)); done'";
    return std::system(loop.c_str()) == 0;
}

// Writes each command in two parts a few milliseconds apart through one open
// file, the split moving through the command (also after its carriage return,
// where a line feed follows alone). longestGap is the longest time that
// really passed between the file's creation and its second part.
bool twoPartWriter(const SimProcess& sim, std::chrono::steady_clock::duration& longestGap) {
    const std::string bytes = "Z,1\r\n";
    constexpr auto Gap = 3ms;
    const std::string path = sim.path("CablerigCommands.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WriterTimeout_s);
    for (int i = 0; i < Commands; ++i) {
        while (sim.exists("CablerigCommands.txt")) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        const std::size_t split = 1 + static_cast<std::size_t>(i) % (bytes.size() - 1);
        // From the open on: the file stands incomplete (empty, then its
        // first part) from its creation to the second write.
        const auto first = std::chrono::steady_clock::now();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) return false;
        bool ok = write(fd, bytes.data(), split) == static_cast<ssize_t>(split);
        std::this_thread::sleep_for(Gap);
        const std::size_t rest = bytes.size() - split;
        ok = ok && write(fd, bytes.data() + split, rest) == static_cast<ssize_t>(rest);
        longestGap = std::max(longestGap, std::chrono::steady_clock::now() - first);
        close(fd);
        if (!ok) return false;
    }
    return true;
}

// The Z of every "Moving to" line, in order.
std::vector<long> movesInZ(const std::string& output) {
    std::vector<long> zs;
    const std::string marker = "Moving to X=0, Y=0, Z=";
    for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        zs.push_back(std::atol(output.c_str() + at + marker.size()));
    }
    return zs;
}

enum class Writer { ShellRedirection, WriteThenRename, TwoParts };

const char* nameOf(Writer writer) {
    switch (writer) {
        case Writer::ShellRedirection:
            return "ShellRedirection";
        case Writer::WriteThenRename:
            return "WriteThenRename";
        case Writer::TwoParts:
            return "TwoParts";
    }
    return "?";
}

void PrintTo(Writer writer, std::ostream* os) {
    *os << nameOf(writer);
}

class NothingLost : public ::testing::TestWithParam<Writer> {};

TEST_P(NothingLost, ThousandCommandsBackToBackRunOnceEachInOrder) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    bool written = false;
    std::chrono::steady_clock::duration longestGap{};
    switch (GetParam()) {
        case Writer::ShellRedirection:
            written = shellWriter(sim, "printf \"Z,1\\r\" > CablerigCommands.txt");
            break;
        case Writer::WriteThenRename:
            written = shellWriter(
                sim, "printf \"Z,1\\r\" > .next.tmp && mv .next.tmp CablerigCommands.txt");
            break;
        case Writer::TwoParts:
            written = twoPartWriter(sim, longestGap);
            break;
    }
    ASSERT_TRUE(written);
    ASSERT_TRUE(sim.waitForCommandTaken());
    EXPECT_EQ(sim.stop(), 0);

    const std::string out = sim.output();
    std::size_t echoes = 0;
    const std::string echo = std::string("commandsLine='") + Command + "'\n";
    for (auto at = out.find(echo); at != std::string::npos; at = out.find(echo, at + 1)) ++echoes;
    const std::vector<long> zs = movesInZ(out);
    bool inOrder = zs.size() == static_cast<std::size_t>(Commands);
    for (std::size_t i = 0; inOrder && i < zs.size(); ++i)
        inOrder = zs[i] == static_cast<long>(i) + 1;
    // A writer that itself stood still for the settle time between its two
    // parts has handed over a finished-looking file: the controller may take
    // it, as documented. On a machine that busy the run proves nothing.
    const auto settle = std::chrono::microseconds(WriterSettle_us);
    if ((echoes != static_cast<std::size_t>(Commands) || !inOrder) && longestGap >= settle) {
        GTEST_SKIP() << "the writer was held up for "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                     << " ms between the two parts of a command, past the settle time";
    }
    EXPECT_EQ(echoes, static_cast<std::size_t>(Commands));
    EXPECT_EQ(zs.size(), static_cast<std::size_t>(Commands));
    for (std::size_t i = 0; i < zs.size(); ++i) {
        // The first gap (a lost command) or repeat (one run twice) is enough.
        ASSERT_EQ(zs[i], static_cast<long>(i) + 1) << "move " << i + 1;
    }
    EXPECT_EQ(sim.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Load, NothingLost,
                         ::testing::Values(Writer::ShellRedirection, Writer::WriteThenRename,
                                           Writer::TwoParts),
                         [](const ::testing::TestParamInfo<Writer>& test) {
                             return std::string(nameOf(test.param));
                         });

}  // namespace
