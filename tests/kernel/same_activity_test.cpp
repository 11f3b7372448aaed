// The kernel backend on the fake kernel (cablerig-kernel-fake) against the
// simulator (cablerig-sim): the same command files through the same harness
// give the same console output, and the same pin and servo activity at the
// same virtual microsecond, once the kernel's GPIO numbers are mapped back to
// the pin map's wiringPi numbers and its duty cycles to pulse widths.
//
// The kernel backend differs from the simulator's libraries in two ways,
// both compared here explicitly: all outputs are requested at once at set-up
// (in start-up's pinMode order, before the servos are set up), and a width
// outside 500..2500 us is refused, as pigpio refuses it.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/device_tree_fixture.h"
#include "support/sim_process.h"

namespace {

using simtest::Options;
using simtest::SimProcess;

// The rig's pins, wiringPi -> BCM, read off the 40-pin header chart
// (docs/raspberry-pi.md), independently of the backend's own table.
const std::map<int, int> BcmOfWiringPi{
    {24, 19}, {25, 26}, {30, 0}, {21, 5}, {22, 6},  {23, 13}, {26, 12}, {15, 14},
    {16, 15}, {1, 18},  {4, 23}, {13, 9}, {14, 11}, {12, 10}, {3, 22},
};
const int ServoGpios[] = {16, 17, 27};

int wiringPiOf(int bcm) {
    for (const auto& [w, b] : BcmOfWiringPi) {
        if (b == bcm) return w;
    }
    return -1;
}

struct Act {
    std::uint64_t t_us;
    std::string what;  // "pin 26 1", "servo 16 1166", "pause 500000" (ns)
    bool operator==(const Act& o) const { return t_us == o.t_us && what == o.what; }
};

std::ostream& operator<<(std::ostream& os, const Act& a) {
    return os << a.t_us << " " << a.what;
}

struct Line {
    std::uint64_t t_us;
    std::vector<std::string> words;
};

std::vector<Line> parse(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Line l{};
        words >> l.t_us;
        for (std::string w; words >> w;) l.words.push_back(w);
        lines.push_back(l);
    }
    return lines;
}

// What one run did to the machine, in the simulator's terms.
struct Machine {
    std::vector<int> outputs;  // wiringPi pins in the order they became outputs
    std::vector<Act> acts;     // pin writes, servo widths, pauses
};

Machine fromSimulatorTrace(const std::string& trace) {
    Machine m;
    for (const Line& l : parse(trace)) {
        const std::string& call = l.words.at(0);
        if (call == "pinMode") {
            m.outputs.push_back(std::stoi(l.words.at(1)));
        } else if (call == "digitalWrite") {
            m.acts.push_back({l.t_us, "pin " + l.words.at(1) + " " + l.words.at(2)});
        } else if (call == "gpioServo") {
            const int width = std::stoi(l.words.at(2));
            if (width == 0 || (width >= 500 && width <= 2500)) {
                m.acts.push_back({l.t_us, "servo " + l.words.at(1) + " " + l.words.at(2)});
            }
        } else if (call == "usleep") {
            m.acts.push_back(
                {l.t_us, "pause " + std::to_string(std::stoull(l.words.at(1)) * 1000)});
        } else if (call == "sleep") {
            m.acts.push_back(
                {l.t_us, "pause " + std::to_string(std::stoull(l.words.at(1)) * 1000000000)});
        }
    }
    return m;
}

std::string joined(const Line& l) {
    std::string what;
    for (const auto& w : l.words) what += (what.empty() ? "" : " ") + w;
    return what;
}

// The kernel's events: set-up (the line request, each servo's channel), then
// the run, then the release. Set-up and release are checked here in full.
void fromKernelActivity(const std::string& activity, Machine& m) {
    const std::vector<Line> lines = parse(activity);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].words.at(0), "request");
    std::string requested;
    for (std::size_t w = 2; w < lines[0].words.size(); ++w) {
        m.outputs.push_back(wiringPiOf(std::stoi(lines[0].words[w])));
        requested += " " + lines[0].words[w];
    }
    std::size_t i = 1;
    for (int gpio : ServoGpios) {
        for (const char* step : {"export", "period 20000000", "duty 0", "enable 1"}) {
            ASSERT_LT(i, lines.size());
            ASSERT_EQ(joined(lines[i]), "pwm " + std::to_string(gpio) + " " + step);
            ++i;
        }
    }
    // Release: each channel disabled and unexported, then the lines.
    std::vector<std::string> expectedRelease;
    for (int gpio : ServoGpios) {
        expectedRelease.push_back("pwm " + std::to_string(gpio) + " enable 0");
        expectedRelease.push_back("pwm " + std::to_string(gpio) + " unexport");
    }
    expectedRelease.push_back("release" + requested);
    ASSERT_GE(lines.size(), i + expectedRelease.size());
    const std::size_t end = lines.size() - expectedRelease.size();
    std::vector<std::string> release;
    for (std::size_t r = end; r < lines.size(); ++r) release.push_back(joined(lines[r]));
    EXPECT_EQ(release, expectedRelease);
    for (; i < end; ++i) {
        const auto& w = lines[i].words;
        const std::uint64_t t = lines[i].t_us;
        if (w.at(0) == "set") {
            m.acts.push_back(
                {t, "pin " + std::to_string(wiringPiOf(std::stoi(w.at(1)))) + " " + w.at(2)});
        } else if (w.at(0) == "pwm" && w.at(2) == "duty") {
            m.acts.push_back(
                {t, "servo " + w.at(1) + " " + std::to_string(std::stoull(w.at(3)) / 1000)});
        } else if (w.at(0) == "sleep") {
            m.acts.push_back({t, "pause " + w.at(1)});
        } else {
            ADD_FAILURE() << "unexpected kernel event during the run: " << t << " "
                          << joined(lines[i]);
        }
    }
}

struct Run {
    int status = -1;
    std::string output;
    std::string errors;
    std::string trace;  // simulator trace or kernel activity
};

constexpr std::chrono::seconds CommandTimeout{20};

Run runSession(Options options, const std::vector<std::string>& commands) {
    Run r;
    SimProcess p(options);
    if (!p.waitForStartUp()) {
        ADD_FAILURE() << "no start-up: " << p.errors();
        return r;
    }
    for (const auto& c : commands) {
        if (!p.sendCommand(c, CommandTimeout)) {
            ADD_FAILURE() << "command not taken: " << ::testing::PrintToString(c);
            return r;
        }
    }
    r.status = p.stop();
    r.output = p.output();
    r.errors = p.errors();
    r.trace = options.binary.empty() ? p.trace() : p.activity();
    return r;
}

Options kernelOptions(Options o = Options{}) {
    o.binary = CABLERIG_KERNEL_FAKE_PATH;
    return o;
}

void expectSameMachine(const std::vector<std::string>& commands, const Options& base = Options{}) {
    const Run sim = runSession(base, commands);
    const Run kernel = runSession(kernelOptions(base), commands);
    ASSERT_EQ(sim.status, 0);
    ASSERT_EQ(kernel.status, 0) << kernel.errors;
    EXPECT_EQ(kernel.output, sim.output);
    EXPECT_EQ(kernel.errors, "");
    const Machine expected = fromSimulatorTrace(sim.trace);
    Machine actual;
    fromKernelActivity(kernel.trace, actual);
    EXPECT_EQ(actual.outputs, expected.outputs);
    ASSERT_FALSE(expected.acts.empty());
    EXPECT_EQ(actual.acts.size(), expected.acts.size());
    // The first difference, rather than thousands of lines.
    for (std::size_t i = 0; i < std::min(actual.acts.size(), expected.acts.size()); ++i) {
        if (!(actual.acts[i] == expected.acts[i])) {
            ADD_FAILURE() << "activity " << i << ": kernel " << actual.acts[i] << ", simulator "
                          << expected.acts[i];
            break;
        }
    }
}

// The golden session's command files (a Python string literal a line), in
// the subset of escapes they use.
std::vector<std::string> goldenCommands() {
    std::ifstream in(std::string(CABLERIG_GOLDEN_DIR) + "/session.commands");
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const char quote = line[0];
        std::string bytes;
        for (std::size_t i = 1; i < line.size() && line[i] != quote; ++i) {
            if (line[i] != '\\') {
                bytes += line[i];
                continue;
            }
            const char e = line[++i];
            if (e == 'r') {
                bytes += '\r';
            } else if (e == 'n') {
                bytes += '\n';
            } else if (e == 't') {
                bytes += '\t';
            } else if (e == 'x') {
                bytes += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += e;
            }
        }
        commands.push_back(bytes);
    }
    return commands;
}

std::string goldenPositions() {
    std::ifstream in(std::string(CABLERIG_GOLDEN_DIR) + "/session.rig", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Start-up, every keyword (moves, jogs, servos, store, replay with dwell and
// the servo-5 walk, delete), odd line endings, shutdown.
TEST(SameActivity, GoldenSession) {
    const std::vector<std::string> commands = goldenCommands();
    ASSERT_GT(commands.size(), 20u);
    Options o;
    o.files = {{"coordinates.rig", goldenPositions()}};
    expectSameMachine(commands, o);
}

// Widths beyond the servo range (servo 3 under 30 degrees, servo 4 over 150)
// are refused by both, jogs of every motor, the way home.
TEST(SameActivity, ServoWidthsOutsideTheRangeJogsAndHome) {
    expectSameMachine({"Servo3,-70\r", "Servo4,70\r", "Servo4,-75\r", "Servo3,75\r", "M3,-5\r",
                       "M1,3\r", "P2,4\r", "P1,-6\r", "X,-300\r", "Z,150\r", "INIT\r"});
}

// ---- Start-up failures: the libraries' messages and status, and why ----------------

struct Failure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* simulatorFail;    // CABLERIG_SIM_FAIL for the same failure
    const char* simulatorOutput;  // the library build's fixed line, which it imitates
    const char* output;           // the kernel backend's own line
    const char* reason;           // on standard error
};

void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name;
}

class StartUpFailure : public ::testing::TestWithParam<Failure> {};

// The same exit status as the library build's failure of the same step, a
// line of its own (it runs no wiringPiSetup), and standard error says what
// is missing.
TEST_P(StartUpFailure, SameStatusAsTheSimulatorItsOwnLineAndSaysWhatIsMissing) {
    const Failure& f = GetParam();
    Options simOptions;
    simOptions.fail = f.simulatorFail;
    SimProcess sim(simOptions);
    Options kernelOpts = kernelOptions();
    kernelOpts.environment = f.environment;
    SimProcess kernel(kernelOpts);
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(kernel.wait(), 1);
    EXPECT_EQ(sim.output(), f.simulatorOutput);
    EXPECT_EQ(kernel.output(), f.output);
    EXPECT_NE(kernel.errors().find(f.reason), std::string::npos) << kernel.errors();
    // Nothing of the PWM class was touched: it would outlive the process.
    EXPECT_EQ(kernel.activity().find(" pwm "), std::string::npos) << kernel.activity();
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, StartUpFailure,
    ::testing::Values(Failure{"NoPinController",
                              {{"CABLERIG_FAKE_BOARD", "none"}},
                              "wiringPiSetup",
                              "Could not run wiringPiSetup!",
                              "Could not set up the GPIO lines!",
                              "no GPIO chip labelled pinctrl-rp1"},
                      Failure{
                          "NoPwmChipForServo5OnAPi5",
                          {{"CABLERIG_FAKE_NO_SERVO", "27"}},
                          "gpioInitialise",
                          "Could not run gpioInitialise!",
                          "Could not set up the servo PWM channels!",
                          "add the line dtoverlay=pwm-pio,gpio=27 to /boot/firmware/config.txt"},
                      Failure{"NoPwmChipForServo3OnAPi4",
                              {{"CABLERIG_FAKE_BOARD", "pi4"}, {"CABLERIG_FAKE_NO_SERVO", "16"}},
                              "gpioInitialise",
                              "Could not run gpioInitialise!",
                              "Could not set up the servo PWM channels!",
                              "add the line dtoverlay=pwm-gpio,gpio=16 to"}),
    [](const auto& test) { return std::string(test.param.name); });

// The serial port muxed to GPIO 14/15 in the device tree: the controller
// ends as a failed pin set-up does, before any line is requested, and says
// which peripheral holds the pins and what to change.
TEST(PeripheralPinsAtStartUp, EndLikeALibraryFailureAndNameTheSerialPort) {
    dtfixture::Tree tree = dtfixture::piTree();
    tree["/soc/serial@7e201000"]["status"] = dtfixture::str("okay");
    const dtfixture::Written written(tree);
    Options o = kernelOptions();
    o.environment = {{"CABLERIG_FAKE_BOARD", "pi3"}, {"CABLERIG_FAKE_DEVICE_TREE", written.root()}};
    SimProcess kernel(o);
    EXPECT_EQ(kernel.wait(), 1);
    EXPECT_EQ(kernel.output(), "Could not set up the GPIO lines!");
    EXPECT_NE(kernel.errors().find("cablerig-kernel: GPIO 14 (header pin 8, wiringPi 15) belongs "
                                   "to serial1/uart0 (/soc/serial@7e201000)"),
              std::string::npos)
        << kernel.errors();
    EXPECT_EQ(kernel.activity().find("request"), std::string::npos) << kernel.activity();
}

// The kernel build's safe-output program after a kill -9 of the kernel
// backend's controller whose rig file was edited meanwhile: it makes safe
// the run-state pin the controller drove (BCM 12, active HIGH) at LOW,
// first, as the controller recorded it, not the active-low BCM 20 that the
// file on disk names now.
TEST(SafeOutputsOnTheKernel, MakeSafeWhatTheControllerRecordedNotTheRigFileOnDisk) {
    SimProcess controller(kernelOptions());
    ASSERT_TRUE(controller.waitForStartUp()) << controller.errors();
    controller.writeFile("cablerig.toml", "[run_state]\npin_bcm = 20\nactive_level = \"low\"\n");
    controller.sendSignal(SIGKILL);
    EXPECT_EQ(controller.wait(), -1);
    Options o;
    o.binary = CABLERIG_SAFE_OUTPUTS_KERNEL_FAKE_PATH;
    o.workingDirectory = controller.dir();
    SimProcess safe(o);
    EXPECT_EQ(safe.wait(), 0) << safe.errors();
    const std::string out = safe.output();
    const std::size_t runState =
        out.find("cablerig-safe-outputs: GPIO 12 (header pin 32, wiringPi 26): LOW\n");
    EXPECT_NE(runState, std::string::npos) << out;
    EXPECT_EQ(out.find("GPIO 20"), std::string::npos) << out;
    EXPECT_LT(runState, out.find("GPIO 19 ")) << out;  // before winch 1's direction pin
    EXPECT_NE(out.find("all 18 outputs are safe"), std::string::npos) << out;
}

}  // namespace
