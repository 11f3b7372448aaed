// The kernel backend against the fake kernel: set-up on each model, the
// failures start-up reports and what it leaves behind, the writes, release.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "kernel/kernel_fake.h"

namespace {

// The controller's outputs in start-up order (wiringPi) and their GPIOs.
const std::vector<int> Outputs{24, 25, 30, 21, 22, 23, 26, 15, 16, 1, 4, 13, 14, 12, 3};
const std::vector<unsigned> OutputGpios{19, 26, 0, 5, 6, 13, 12, 14, 15, 18, 23, 9, 11, 10, 22};
const std::vector<int> ServoLines{16, 17, 27};

class KernelBackend : public ::testing::Test {
  protected:
    void TearDown() override { hw::release(); }

    // Runs a set-up step and keeps what it said on standard error.
    template <typename Step>
    bool run(Step step) {
        ::testing::internal::CaptureStderr();
        const bool ok = step();
        errors += ::testing::internal::GetCapturedStderr();
        return ok;
    }
    bool setUpPins() {
        return run([] { return hw::setUpPins(Outputs.data(), Outputs.size()); });
    }
    bool setUpServos() {
        return run([] { return hw::setUpServos(ServoLines.data(), ServoLines.size()); });
    }

    std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& e : kfake::events()) {
            if (e.what.compare(0, prefix.size(), prefix) == 0) found.push_back(e.what);
        }
        return found;
    }

    std::string errors;
};

std::string requestOf(const std::string& chip) {
    std::string s = "request " + chip;
    for (unsigned g : OutputGpios) s += " " + std::to_string(g);
    return s;
}

struct Model {
    const char* name;
    kfake::Board (*board)();
    const char* pinChip;  // the pin controller's device
};

void PrintTo(const Model& m, std::ostream* os) {
    *os << m.name;
}

class EachModel : public KernelBackend, public ::testing::WithParamInterface<Model> {};

// The pin controller is found by its label wherever /dev lists it, all
// outputs in one request in start-up order, all LOW; each servo's pwmchip by
// the GPIO its device-tree node names, whatever its number.
TEST_P(EachModel, FindsPinControllerByLabelAndServoChipsByGpio) {
    kfake::install(GetParam().board());
    ASSERT_TRUE(setUpPins()) << errors;
    ASSERT_TRUE(setUpServos()) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(eventsStartingWith("request"),
              std::vector<std::string>{requestOf(GetParam().pinChip)});
    for (unsigned g : OutputGpios) {
        const kfake::Line l = kfake::line(GetParam().pinChip, g);
        EXPECT_TRUE(l.requested && l.output) << "GPIO " << g;
        EXPECT_EQ(l.value, 0) << "GPIO " << g;
        EXPECT_EQ(l.consumer, "cablerig");
    }
    for (int g : ServoLines) {
        const kfake::Channel c = kfake::channel(g);
        EXPECT_TRUE(c.exported && c.enabled) << "GPIO " << g;
        EXPECT_EQ(c.period_ns, ServoPeriod_us * 1000u);
        EXPECT_EQ(c.duty_ns, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EachModel,
                         ::testing::Values(Model{"Pi5", kfake::raspberryPi5, "gpiochip4"},
                                           Model{"Pi4", kfake::raspberryPi4, "gpiochip0"},
                                           Model{"Pi3", kfake::raspberryPi3, "gpiochip0"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(KernelBackend, WritesEachPinOnItsGpioAloneAndIgnoresPinsNotSetUp) {
    kfake::install(kfake::raspberryPi4());
    ASSERT_TRUE(setUpPins());
    hw::writePin(RunStatePin, hw::High);    // wiringPi 26: GPIO 12
    hw::writePin(P1CoilPins[0], hw::High);  // wiringPi 15: GPIO 14 (the serial TX pin)
    hw::writePin(Winch2DirPin, hw::High);   // wiringPi 30: GPIO 0 (ID_SD)
    hw::writePin(P1CoilPins[0], hw::Low);
    hw::writePin(7, hw::High);   // wiringPi 7 is not an output of the pin map
    hw::writePin(99, hw::High);  // no such pin
    EXPECT_EQ(eventsStartingWith("set"),
              (std::vector<std::string>{"set 12 1", "set 14 1", "set 0 1", "set 14 0"}));
    EXPECT_EQ(kfake::line("gpiochip0", 12).value, 1);
    EXPECT_EQ(kfake::line("gpiochip0", 4).requested, false);
}

// The run-state pin starts at the level that keeps the drivers disabled:
// LOW, or HIGH for a rig whose drivers enable on LOW; every other line LOW.
TEST_F(KernelBackend, TheRunStatePinStartsAtItsOffLevel) {
    for (const bool activeHigh : {true, false}) {
        SCOPED_TRACE(activeHigh ? "active HIGH" : "active LOW");
        Rig r;
        r.runStateActiveHigh = activeHigh;
        installRig(r);
        kfake::install(kfake::raspberryPi4());
        ASSERT_TRUE(setUpPins());
        EXPECT_EQ(kfake::line("gpiochip0", 12).value, activeHigh ? 0 : 1);  // wiringPi 26
        EXPECT_EQ(kfake::line("gpiochip0", 19).value, 0);                   // winch 1 direction
        hw::release();
    }
    installRig(Rig{});
}

// The driver's step pulse reaches the line as a HIGH of at least 5 us.
TEST_F(KernelBackend, WinchStepPulseStaysHighForItsFiveMicroseconds) {
    kfake::install(kfake::raspberryPi5());
    ASSERT_TRUE(setUpPins());
    stepMotor(Cable1, -2, WinchSettlePause_us);  // direction GPIO 19, step GPIO 26
    std::vector<kfake::Event> pins;
    for (const auto& e : kfake::events()) {
        if (e.what.rfind("set ", 0) == 0) pins.push_back(e);
    }
    ASSERT_EQ(pins.size(), 5u);
    EXPECT_EQ(pins[0].what, "set 19 1");
    for (std::size_t i = 1; i < pins.size(); i += 2) {
        EXPECT_EQ(pins[i].what, "set 26 1");
        EXPECT_EQ(pins[i + 1].what, "set 26 0");
        EXPECT_GE(pins[i + 1].t_us - pins[i].t_us, WinchStepPulse_us);
    }
    EXPECT_GE(pins[3].t_us - pins[2].t_us, static_cast<std::uint64_t>(WinchSettlePause_us));
}

// Every line of a writePins list changes in one set-values call, at one
// instant: a tilt step's four coils, so no moment has two coils on or none;
// the winches stepped in one timed pass, each pulse's end with the next
// one's start.
TEST_F(KernelBackend, WritesThatFallTogetherChangeInOneSetValuesCall) {
    kfake::install(kfake::raspberryPi4());
    ASSERT_TRUE(setUpPins());
    struct Case {
        const char* what;
        void (*step)();
        std::uint64_t calls;
        std::vector<std::string> sets;  // in line (bit) order within a call
    };
    const Case cases[] = {
        {"one tilt step",
         [] { stepMotor(TiltP1, 1, 0); },
         1,
         // P1's coils 15, 16, 1, 4 are GPIO 14, 15, 18, 23; phase 1 energises coil 1.
         {"set 14 0", "set 15 0", "set 18 1", "set 23 0"}},
        {"three winches in one pass",
         [] {
             const PinWriteBatch pass;
             for (Axis a : {Cable1, Cable2, Cable3}) stepAxis(a, -1, 0);
         },
         4,
         // Calls: dir 1 + step 1 | step 1 low, dir 2 + step 2 | step 2 low, dir 3 +
         // step 3 | step 3 low; the request's bits (start-up order) order each call.
         {"set 19 1", "set 26 1", "set 26 0", "set 0 1", "set 5 1", "set 5 0", "set 6 1",
          "set 13 1", "set 13 0"}},
        {"one winch step outside a pass",
         [] { stepMotor(Cable1, 1, 0); },
         2,
         {"set 19 0", "set 26 1", "set 26 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = kfake::setValuesCalls();
        const std::size_t eventsBefore = kfake::events().size();
        c.step();
        EXPECT_EQ(kfake::setValuesCalls() - before, c.calls);
        std::vector<std::string> sets;
        for (std::size_t i = eventsBefore; i < kfake::events().size(); ++i) {
            const auto& e = kfake::events()[i];
            if (e.what.rfind("set ", 0) == 0) sets.push_back(e.what);
        }
        EXPECT_EQ(sets, c.sets);
    }
}

// Widths become duty cycles in ns; 0 stops the pulses; a width pigpio would
// refuse leaves the previous pulse.
TEST_F(KernelBackend, ServoWidthsBecomeDutyCyclesWithinTheServoRange) {
    struct Case {
        std::int32_t width_us;
        std::uint64_t duty_ns;  // afterwards, from 1500 us before
    };
    const Case cases[] = {{1166, 1166000}, {500, 500000},   {2500, 2500000}, {0, 0},
                          {499, 1500000},  {2501, 1500000}, {-167, 1500000}};
    kfake::install(kfake::raspberryPi4());
    ASSERT_TRUE(setUpPins());
    ASSERT_TRUE(setUpServos());
    for (const Case& c : cases) {
        hw::setServoWidth(Servo4Gpio, 1500);
        hw::setServoWidth(Servo4Gpio, c.width_us);
        EXPECT_EQ(kfake::channel(Servo4Gpio).duty_ns, c.duty_ns) << c.width_us << " us";
        EXPECT_EQ(kfake::channel(Servo3Gpio).duty_ns, 0u);
    }
    EXPECT_TRUE(kfake::channel(Servo4Gpio).enabled);
}

TEST_F(KernelBackend, ReleaseFreesTheLinesAndDisablesAndUnexportsTheChannels) {
    kfake::install(kfake::raspberryPi5());
    ASSERT_TRUE(setUpPins());
    ASSERT_TRUE(setUpServos());
    hw::writePin(RunStatePin, hw::High);
    hw::setServoWidth(Servo5Gpio, 1500);
    hw::writePin(RunStatePin, hw::Low);
    hw::release();
    for (unsigned g : OutputGpios) EXPECT_FALSE(kfake::line("gpiochip4", g).requested);
    EXPECT_EQ(kfake::line("gpiochip4", 12).value, 0);
    for (int g : ServoLines) EXPECT_FALSE(kfake::channel(g).exported) << "GPIO " << g;
    EXPECT_EQ(eventsStartingWith("pwm 27 enable 0").size(), 1u);
    EXPECT_EQ(kfake::openDescriptors(), 0u);
    hw::setServoWidth(Servo5Gpio, 1500);  // after release: nothing left to write
    hw::writePin(RunStatePin, hw::High);
    EXPECT_EQ(eventsStartingWith("set 12 1").size(), 1u);
}

// ---- Start-up failures: what is said, what is left -----------------------------------

TEST_F(KernelBackend, NoPinControllerNamesTheLabelsItLookedFor) {
    kfake::Board board = kfake::raspberryPi4();
    board.gpioChips = {{"gpiochip0", "gpio-mockup-A", 58},
                       {"gpiochip1", "raspberrypi-exp-gpio", 8}};
    kfake::install(board);
    EXPECT_FALSE(setUpPins());
    EXPECT_NE(errors.find("no GPIO chip labelled pinctrl-rp1"), std::string::npos) << errors;
    EXPECT_NE(errors.find("pinctrl-bcm2711"), std::string::npos);
    EXPECT_NE(errors.find("pinctrl-bcm2835"), std::string::npos);
    EXPECT_EQ(eventsStartingWith("request").size(), 0u);
    EXPECT_EQ(kfake::openDescriptors(), 0u);
}

TEST_F(KernelBackend, ChipTheUserMayNotOpenPointsAtGroupGpio) {
    kfake::install(kfake::raspberryPi4());
    kfake::denyOpen("/dev/gpiochip0");
    EXPECT_FALSE(setUpPins());
    EXPECT_NE(errors.find("cannot open /dev/gpiochip0: Permission denied"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("group gpio"), std::string::npos);
}

// One taken line fails the whole request: nothing of the pin map is held,
// and the message names the holder gpiolib gives (its consumer), never a
// guess from the pin's number: a gpioset on the serial port's pin is a
// gpioset.
TEST_F(KernelBackend, TakenLineFailsStartUpAndNamesItsHolder) {
    struct Case {
        unsigned gpio;
        const char* consumer;
        const char* expected;
    };
    const Case cases[] = {
        {14, "gpioset",
         "GPIO 14 (header pin 8, wiringPi 15) is in use by \"gpioset\": stop the program or "
         "driver of that name"},
        {10, "spi0 CS", "GPIO 10 (header pin 19, wiringPi 12) is in use by \"spi0 CS\": stop"},
        {0, "", "GPIO 0 (header pin 27, wiringPi 30) is in use by a kernel driver (no consumer"},
        {19, "cablerig",
         "GPIO 19 (header pin 35, wiringPi 24) is in use by \"cablerig\": another cablerig "
         "controller"},
    };
    for (const Case& c : cases) {
        kfake::install(kfake::raspberryPi4());
        kfake::holdLine("gpiochip0", c.gpio, c.consumer);
        errors.clear();
        EXPECT_FALSE(setUpPins());
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
        EXPECT_EQ(errors.find("serial"), std::string::npos) << errors;
        for (unsigned g : OutputGpios) {
            if (g != c.gpio) {
                EXPECT_FALSE(kfake::line("gpiochip0", g).requested) << g;
            }
        }
        EXPECT_EQ(kfake::openDescriptors(), 0u);
    }
}

// The missing overlay line is named for each servo without a chip, fitted to
// the model (pwm-pio exists only on the Pi 5), and no channel is set up.
TEST_F(KernelBackend, MissingServoChipsNameTheirOverlayLinesAndLeaveNoChannelBehind) {
    struct Case {
        kfake::Board (*board)();
        const char* overlay;
    };
    for (const Case& c :
         {Case{kfake::raspberryPi5, "pwm-pio"}, Case{kfake::raspberryPi3, "pwm-gpio"}}) {
        kfake::Board board = c.board();
        board.pwmChips.erase(board.pwmChips.begin() + 1);  // one servo chip
        board.pwmChips.pop_back();                         // and another
        kfake::install(board);
        errors.clear();
        ASSERT_TRUE(setUpPins());
        EXPECT_FALSE(setUpServos());
        int missing = 0;
        for (int g : ServoLines) {
            const std::string line =
                "dtoverlay=" + std::string(c.overlay) + ",gpio=" + std::to_string(g) + " to ";
            if (errors.find(line) != std::string::npos) ++missing;
            EXPECT_FALSE(kfake::channel(g).exported) << g;
        }
        EXPECT_EQ(missing, 2) << errors;
        hw::release();
        EXPECT_EQ(kfake::openDescriptors(), 0u);
    }
}

// A Pi 5 with its pwm-pio lines in config.txt but no pwmchip: the platform
// bus tells an RP1 PIO that never bound (its firmware, an old bootloader
// EEPROM) from a pwm-pio device no driver took, and both from a missing line.
TEST_F(KernelBackend, AnUnboundPwmPioDeviceIsToldFromAMissingOverlayLine) {
    struct Case {
        const char* what;
        bool pio, pioBound, pwmPio;
        const char* said;
        const char* notSaid;
    };
    const Case cases[] = {
        {"PIO in deferred probe", true, false, true, "sudo rpi-eeprom-update -a and reboot",
         "add the line"},
        {"PIO bound, pwm-pio not", true, true, true, "no driver took its device (the kernel log",
         "rpi-eeprom-update"},
        {"no PIO device at all", false, false, true, "this kernel shows no RP1 PIO device",
         "rpi-eeprom-update"},
        {"no pwm-pio device: the line is missing", true, false, false,
         "add the line dtoverlay=pwm-pio,gpio=16 to", "rpi-eeprom-update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kfake::Board board = kfake::raspberryPi5();
        board.pwmChips.resize(1);  // the RP1's hardware PWM alone
        board.platformDevices.clear();
        if (c.pio)
            board.platformDevices.push_back(
                {"1f00178000.pio", "raspberrypi,rp1-pio", -1, c.pioBound});
        board.platformDevices.push_back({"1f00098000.pwm", "raspberrypi,rp1-pwm", -1, true});
        if (c.pwmPio) {
            for (int g : ServoLines) {
                board.platformDevices.push_back(
                    {"pwm_pio@" + std::to_string(g), "raspberrypi,pwm-pio-rp1", g, false});
            }
        }
        kfake::install(board);
        errors.clear();
        ASSERT_TRUE(setUpPins());
        EXPECT_FALSE(setUpServos());
        EXPECT_NE(errors.find("no PWM chip drives GPIO 16 (header pin 36, a servo)"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        EXPECT_EQ(errors.find(c.notSaid), std::string::npos) << errors;
        hw::release();
        EXPECT_EQ(kfake::openDescriptors(), 0u);
    }
}

// A chip of another kind on the servo's GPIO (the RP1's hardware PWM names no
// GPIO; an unknown driver) does not count.
TEST_F(KernelBackend, OnlyPerGpioPwmChipsCount) {
    kfake::Board board = kfake::raspberryPi4();
    board.pwmChips = {{"pwmchip0", "brcm,bcm2835-pwm", 16, 2},
                      {"pwmchip1", "pwm-gpio", 17},
                      {"pwmchip2", "", 27}};
    kfake::install(board);
    ASSERT_TRUE(setUpPins());
    EXPECT_FALSE(setUpServos());
    EXPECT_NE(errors.find("no PWM chip drives GPIO 16"), std::string::npos) << errors;
    EXPECT_NE(errors.find("no PWM chip drives GPIO 27"), std::string::npos);
    EXPECT_EQ(errors.find("GPIO 17"), std::string::npos);
}

TEST_F(KernelBackend, TwoChipsOnOneServoGpioAreRefused) {
    kfake::Board board = kfake::raspberryPi5();
    board.pwmChips.push_back({"pwmchip5", "pwm-gpio", 16});
    kfake::install(board);
    ASSERT_TRUE(setUpPins());
    EXPECT_FALSE(setUpServos());
    EXPECT_NE(errors.find("GPIO 16 has two PWM chips, pwmchip3 (pwm-pio) and pwmchip5 (pwm-gpio)"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(kfake::channel(17).exported);
}

// udev hands a new channel's attributes to group gpio a moment after the
// export: set-up waits for that, but not for ever.
TEST_F(KernelBackend, WaitsForUdevOnANewChannelForABoundedTime) {
    const int patient = static_cast<int>(PwmAttributeWait_us / PwmAttributePoll_us);
    for (const int refusals : {patient, patient + 1}) {
        kfake::install(kfake::raspberryPi4());
        kfake::delayChannelAttributes(refusals);
        errors.clear();
        ASSERT_TRUE(setUpPins());
        EXPECT_EQ(setUpServos(), refusals == patient) << errors;
        if (refusals > patient) {
            EXPECT_NE(errors.find("pwm0/period: Permission denied"), std::string::npos) << errors;
            EXPECT_NE(errors.find("udev rule"), std::string::npos);
            for (int g : ServoLines) EXPECT_FALSE(kfake::channel(g).exported) << g;
        }
        hw::release();
    }
}

TEST_F(KernelBackend, ExportTheUserMayNotWriteSaysSo) {
    kfake::install(kfake::raspberryPi4());
    kfake::denyOpen("/sys/class/pwm/pwmchip1/export");
    ASSERT_TRUE(setUpPins());
    EXPECT_FALSE(setUpServos());
    EXPECT_NE(errors.find("cannot export the PWM channel of GPIO 17: "
                          "/sys/class/pwm/pwmchip1/export: Permission denied"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(kfake::channel(16).exported);  // set up before it, handed back
}

// A channel still exported by a run that never released it, with a duty cycle
// the new period cannot take: set up all the same, and afterwards only
// disabled, since this process did not export it.
TEST_F(KernelBackend, TakesOverAChannelLeftExportedAndLeavesItExported) {
    kfake::install(kfake::raspberryPi4());
    kfake::presetChannel(Servo3Gpio, 30000000, 25000000, true);
    ASSERT_TRUE(setUpPins());
    ASSERT_TRUE(setUpServos()) << errors;
    kfake::Channel c = kfake::channel(Servo3Gpio);
    EXPECT_EQ(c.period_ns, 20000000u);
    EXPECT_EQ(c.duty_ns, 0u);
    EXPECT_TRUE(c.enabled);
    hw::release();
    c = kfake::channel(Servo3Gpio);
    EXPECT_TRUE(c.exported);
    EXPECT_FALSE(c.enabled);
    EXPECT_FALSE(kfake::channel(Servo4Gpio).exported);
}

// ---- SIGINT ---------------------------------------------------------------------------

int interrupts = 0;
int lastSignal = 0;
void countInterrupt(int signum) {
    ++interrupts;
    lastSignal = signum;
}

TEST_F(KernelBackend, SigintRunsTheCallbackAndNothingElse) {
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    hw::hookStop(countInterrupt);
    raise(SIGINT);
    raise(SIGINT);
    EXPECT_EQ(interrupts, 2);
    EXPECT_EQ(lastSignal, SIGINT);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);  // a pause or a read carries on
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
