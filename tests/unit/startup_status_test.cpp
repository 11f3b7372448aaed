// The status file during a start-up, read at every hardware call of a
// whole start-up run in-process on the virtual clock: every version a
// reader can meet is JSON, and what the controller does not know yet (the
// cable lengths before start-up computes them, and the point they give) is
// null, never a number printf made of garbage ("-nan"). The start-up leaves
// the controller's state in this process (signals hooked, the status writer
// thread waiting), as each test here runs in a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuators/axes.h"
#include "commands/status.h"
#include "controller/controller.h"
#include "hardware/sim.h"

namespace {

using Json = nlohmann::json;

constexpr const char* StatusFile = "CablerigStatus.json";

std::string readStatusText() {
    std::ifstream in(StatusFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every distinct version of the status file, in the order they were seen.
struct Versions {
    std::vector<std::string> texts;
    void look() {
        const std::string now = readStatusText();
        if (!now.empty() && (texts.empty() || texts.back() != now)) texts.push_back(now);
    }
};

void lookAtStatus(const sim::Event& /*event*/, void* context) {
    static_cast<Versions*>(context)->look();
}

// A temporary working directory for the controller, left again (and
// removed) at the end.
struct WorkingDirectory {
    std::string dir;
    std::string before;
    WorkingDirectory() {
        char pattern[] = "/tmp/cablerig-startup-status-XXXXXX";
        dir = mkdtemp(pattern);
        char cwd[4096];
        before = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~WorkingDirectory() {
        EXPECT_EQ(chdir(before.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
};

TEST(StartUpStatus, EveryVersionIsJsonAndWhatIsNotYetKnownIsNull) {
    const WorkingDirectory here;
    sim::useVirtualClock(true);
    Versions seen;
    sim::setObserver(&lookAtStatus, &seen);
    ASSERT_EQ(startUp(), StartUpResult::Ready);
    sim::setObserver(nullptr, nullptr);
    seen.look();

    // A value that is not finite is null too, wherever it comes from: here
    // a cable length, published at a jog's end (by the writer thread, or at
    // the latest when the jog's command has returned).
    const double length = length1;
    length1 = std::nan("");
    statusJogEnded();
    // The writer thread may publish the jog's end on its own, before the
    // command's return publishes it again: look until it has (or a while),
    // so that neither version goes unseen.
    const std::size_t beforeJogEnd = seen.texts.size();
    for (int i = 0; i < 5000 && seen.texts.size() == beforeJogEnd; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen.look();
    }
    statusCommandRan();
    seen.look();
    length1 = length;
    EXPECT_EQ(shutDown(), 0);
    seen.look();

    std::vector<Json> parsed;
    for (const std::string& text : seen.texts) {
        const Json j = Json::parse(text, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not JSON:\n" << text;
        parsed.push_back(j);
    }
    // Every version, none missed: the serials count each write from 1.
    ASSERT_GE(parsed.size(), 4u);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i]["serial"], i + 1) << seen.texts[i];
    }
    const Json& first = parsed.front();
    EXPECT_EQ(first["state"], "starting");
    EXPECT_TRUE(first["cables"].is_null()) << seen.texts.front();
    EXPECT_TRUE(first["cable_position"].is_null()) << seen.texts.front();
    // Known from the moment start-up has them, the self-test included.
    const Json& selfTest = parsed[1];
    EXPECT_EQ(selfTest["state"], "starting");
    EXPECT_EQ(selfTest["cables"], Json::array({50951, 50951, 50951})) << seen.texts[1];
    for (const char* axis : {"x", "y", "z"}) {
        // Home, to within the whole steps of the home lengths.
        EXPECT_NEAR(selfTest["cable_position"][axis].get<double>(), 0.0, 2.0) << axis;
    }
    EXPECT_EQ(parsed[2]["state"], "idle");

    const Json& notFinite = parsed[parsed.size() - 2];
    EXPECT_TRUE(notFinite["cables"][0].is_null()) << seen.texts[parsed.size() - 2];
    EXPECT_EQ(notFinite["cables"][1], 50951);
    for (const char* axis : {"x", "y", "z"}) {
        EXPECT_TRUE(notFinite["cable_position"][axis].is_null()) << axis;
    }
    EXPECT_EQ(parsed.back()["state"], "stopped");
    EXPECT_EQ(parsed.back()["cables"], Json::array({50951, 50951, 50951}));
}

}  // namespace
