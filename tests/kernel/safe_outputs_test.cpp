// Making the outputs safe after the controller has gone (kill -9, a crash):
// the kernel keeps a released line at its last level and a PWM channel
// pulsing; hw::makeOutputsSafe drives every line LOW and disables and
// unexports every servo channel, whoever left them so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/hardware.h"
#include "hardware/kernel.h"
#include "kernel/device_tree_fixture.h"
#include "kernel/kernel_fake.h"

namespace {

// Run-state pin first, as cablerig-safe-outputs orders them (wiringPi), and
// their GPIOs.
const std::vector<int> Outputs{26, 24, 25, 30, 21, 22, 23, 15, 16, 1, 4, 13, 14, 12, 3};
const std::vector<unsigned> OutputGpios{12, 19, 26, 0, 5, 6, 13, 14, 15, 18, 23, 9, 11, 10, 22};
const std::vector<int> ServoLines{16, 17, 27};

struct Model {
    const char* name;
    kfake::Board (*board)();
    const char* pinChip;
};

void PrintTo(const Model& m, std::ostream* os) {
    *os << m.name;
}

std::vector<hw::SafeStep> makeSafe(std::string* errors = nullptr) {
    std::vector<hw::SafeStep> steps(Outputs.size() + ServoLines.size());
    ::testing::internal::CaptureStderr();
    const std::vector<int> levels(Outputs.size(), hw::Low);
    const std::size_t n = hw::makeOutputsSafe(Outputs.data(), levels.data(), Outputs.size(),
                                              ServoLines.data(), ServoLines.size(), steps.data());
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = said;
    steps.resize(n);
    return steps;
}

// A controller that dies with its run-state pin, a coil and a winch pin
// HIGH and every servo pulsing.
void controllerKilledMidMove() {
    ASSERT_TRUE(hw::setUpPins(Outputs.data(), Outputs.size()));
    ASSERT_TRUE(hw::setUpServos(ServoLines.data(), ServoLines.size()));
    hw::writePin(26, hw::High);  // run-state
    hw::writePin(15, hw::High);  // tilt P1 coil on GPIO 14
    hw::writePin(24, hw::High);  // winch 1 direction
    for (int line : ServoLines) hw::setServoWidth(line, 1500);
    kfake::processDied();
}

class SafeOutputs : public ::testing::TestWithParam<Model> {
  protected:
    void TearDown() override {
        hw::release();
        kernelhw::useDeviceTree(nullptr);
    }
};

TEST_P(SafeOutputs, AfterAKillEveryLineIsLowAndEveryChannelGoneAndAgainNothingChanges) {
    kfake::install(GetParam().board());
    controllerKilledMidMove();
    // What the kill left: the levels, and channels exported and enabled.
    ASSERT_EQ(kfake::line(GetParam().pinChip, 12).value, 1);
    ASSERT_FALSE(kfake::line(GetParam().pinChip, 12).requested);
    ASSERT_TRUE(kfake::channel(16).enabled);

    for (int run = 0; run < 2; ++run) {
        const std::vector<hw::SafeStep> steps = makeSafe();
        ASSERT_EQ(steps.size(), Outputs.size() + ServoLines.size());
        for (const hw::SafeStep& s : steps) EXPECT_TRUE(s.safe) << s.what;
        EXPECT_STREQ(steps[0].what, "GPIO 12 (header pin 32, wiringPi 26): LOW");
        for (unsigned g : OutputGpios) {
            const kfake::Line l = kfake::line(GetParam().pinChip, g);
            EXPECT_TRUE(l.output && l.value == 0 && !l.requested) << "run " << run << " GPIO " << g;
        }
        for (int g : ServoLines) {
            const kfake::Channel c = kfake::channel(g);
            EXPECT_FALSE(c.exported || c.enabled) << "run " << run << " GPIO " << g;
        }
        const std::string servo = steps[Outputs.size()].what;
        EXPECT_NE(servo.find(run == 0 ? "disabled and unexported" : "no channel exported"),
                  std::string::npos)
            << servo;
        EXPECT_EQ(kfake::openDescriptors(), 0u);
    }
    // After the controller's own request, the run-state pin went LOW before
    // anything else.
    std::vector<std::string> requests;
    for (const auto& e : kfake::events()) {
        if (e.what.rfind("request", 0) == 0) requests.push_back(e.what);
    }
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "request " + std::string(GetParam().pinChip) + " 12");
}

INSTANTIATE_TEST_SUITE_P(Models, SafeOutputs,
                         ::testing::Values(Model{"Pi5", kfake::raspberryPi5, "gpiochip4"},
                                           Model{"Pi4", kfake::raspberryPi4, "gpiochip0"},
                                           Model{"Pi3", kfake::raspberryPi3, "gpiochip0"}),
                         [](const auto& test) { return std::string(test.param.name); });

// What cannot be made safe is named and makes the whole not safe, and
// everything else is still made safe: a line another program holds, a pin
// the device tree gives to the serial port, a channel this user may not
// write.
TEST(SafeOutputsFaults, WhatCannotBeMadeSafeIsNamedAndTheRestIsStillDone) {
    dtfixture::Tree tree = dtfixture::piTree();
    tree["/soc/serial@7e201000"]["status"] = dtfixture::str("okay");  // GPIO 14/15
    const dtfixture::Written written(tree);
    kfake::install(kfake::raspberryPi3());
    kfake::shareHostDirectory(written.root());
    kernelhw::useDeviceTree(written.root().c_str());
    kfake::holdLine("gpiochip0", 19, "gpioset");
    kfake::presetChannel(17, 20000000, 1500000, true);
    kfake::denyOpen("/sys/class/pwm/pwmchip1/pwm0/enable");  // GPIO 17's chip

    const std::vector<hw::SafeStep> steps = makeSafe();
    std::vector<std::string> unsafe;
    for (const hw::SafeStep& s : steps) {
        if (!s.safe) unsafe.push_back(s.what);
    }
    ASSERT_EQ(unsafe.size(), 4u);
    EXPECT_NE(unsafe[0].find("GPIO 19 (header pin 35, wiringPi 24): not driven LOW: in use by "
                             "\"gpioset\""),
              std::string::npos)
        << unsafe[0];
    EXPECT_NE(unsafe[1].find("GPIO 14 (header pin 8, wiringPi 15): left alone: it belongs to "
                             "serial1/uart0 (/soc/serial@7e201000)"),
              std::string::npos)
        << unsafe[1];
    EXPECT_NE(unsafe[2].find("GPIO 15"), std::string::npos) << unsafe[2];
    EXPECT_NE(unsafe[3].find("servo GPIO 17: pulses NOT stopped"), std::string::npos) << unsafe[3];
    EXPECT_NE(unsafe[3].find("Permission denied"), std::string::npos) << unsafe[3];
    for (unsigned g : OutputGpios) {
        if (g == 19 || g == 14 || g == 15) continue;
        EXPECT_EQ(kfake::line("gpiochip0", g).value, 0) << g;
    }
    EXPECT_FALSE(kfake::line("gpiochip0", 14).requested);
    EXPECT_EQ(kfake::openDescriptors(), 0u);
    kernelhw::useDeviceTree(nullptr);
}

// Without a pin controller nothing can be driven: every pin says so.
TEST(SafeOutputsFaults, NoPinControllerLeavesEveryPinNotSafe) {
    kfake::Board board = kfake::raspberryPi4();
    board.gpioChips = {{"gpiochip0", "gpio-mockup-A", 32}};
    kfake::install(board);
    std::string errors;
    const std::vector<hw::SafeStep> steps = makeSafe(&errors);
    for (std::size_t i = 0; i < Outputs.size(); ++i) EXPECT_FALSE(steps[i].safe) << steps[i].what;
    EXPECT_NE(errors.find("no GPIO chip labelled"), std::string::npos) << errors;
}

// A pin whose off level is HIGH (the run-state pin of drivers enabled by
// LOW) is driven HIGH, and said so.
TEST(SafeOutputsLevels, APinOffWhenHighIsDrivenHigh) {
    kfake::install(kfake::raspberryPi4());
    std::vector<int> levels(Outputs.size(), hw::Low);
    levels[0] = hw::High;  // wiringPi 26, GPIO 12
    std::vector<hw::SafeStep> steps(Outputs.size() + ServoLines.size());
    hw::makeOutputsSafe(Outputs.data(), levels.data(), Outputs.size(), ServoLines.data(),
                        ServoLines.size(), steps.data());
    EXPECT_STREQ(steps[0].what, "GPIO 12 (header pin 32, wiringPi 26): HIGH (its off level)");
    EXPECT_EQ(kfake::line("gpiochip0", 12).value, 1);
    EXPECT_EQ(kfake::line("gpiochip0", 19).value, 0);
}

}  // namespace
