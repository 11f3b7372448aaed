// Pins a peripheral holds: gpiolib hands a pin muxed to the serial port, SPI
// or I2C to any requester without a word, so the kernel backend reads the
// device tree first and refuses to start, naming the peripheral and the
// config.txt line that frees the pin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/hardware.h"
#include "hardware/kernel.h"
#include "kernel/device_tree_fixture.h"
#include "kernel/kernel_fake.h"

namespace {

using dtfixture::str;

const std::vector<int> Outputs{24, 25, 30, 21, 22, 23, 26, 15, 16, 1, 4, 13, 14, 12, 3};

struct Row {
    const char* name;
    // Node -> its status, or its pinctrl-0 phandle when not a status.
    std::vector<std::pair<std::string, std::string>> okay;  // nodes set to "okay"
    std::vector<std::string> disabled;                      // nodes set to "disabled"
    std::vector<std::string> expected;                      // in the message; none: starts
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

class PeripheralPins : public ::testing::TestWithParam<Row> {
  protected:
    void TearDown() override {
        hw::release();
        kernelhw::useDeviceTree(nullptr);
    }
};

TEST_P(PeripheralPins, RefuseStartUpNamingTheHolderAndTheLineToChange) {
    const Row& row = GetParam();
    dtfixture::Tree tree = dtfixture::piTree();
    for (const auto& [node, status] : row.okay) tree[node]["status"] = str(status);
    for (const auto& node : row.disabled) tree[node]["status"] = str("disabled");
    const dtfixture::Written written(tree);
    kfake::install(kfake::raspberryPi3());
    kfake::shareHostDirectory(written.root());
    kernelhw::useDeviceTree(written.root().c_str());

    ::testing::internal::CaptureStderr();
    const bool started = hw::setUpPins(Outputs.data(), Outputs.size());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (row.expected.empty()) {
        EXPECT_TRUE(started) << errors;
        EXPECT_EQ(errors, "");
        return;
    }
    EXPECT_FALSE(started);
    for (const std::string& text : row.expected) {
        EXPECT_NE(errors.find(text), std::string::npos) << "missing: " << text << "\n" << errors;
    }
    // Nothing was requested: the peripheral keeps its pins.
    for (const auto& e : kfake::events()) EXPECT_NE(e.what.rfind("request", 0), 0u) << e.what;
    EXPECT_EQ(kfake::openDescriptors(), 0u);
}

const std::string Uart0 = "/soc/serial@7e201000";
const std::string MiniUart = "/soc/serial@7e215040";

INSTANTIATE_TEST_SUITE_P(
    DeviceTree, PeripheralPins,
    ::testing::Values(
        // Pi 3 with dtoverlay=disable-bt: the PL011 on GPIO 14/15.
        Row{"Uart0On14And15",
            {{Uart0, "okay"}},
            {},
            {"GPIO 14 (header pin 8, wiringPi 15) belongs to serial1/uart0 (/soc/serial@7e201000)",
             "GPIO 15 (header pin 10, wiringPi 16) belongs to serial1/uart0", "enable_uart=0",
             "dtoverlay=disable-bt", "console=serial0,115200"}},
        Row{"Uart0Disabled", {}, {Uart0}, {}},
        // "ok" is the older spelling of "okay".
        Row{"MiniUartOn14And15",
            {{MiniUart, "ok"}},
            {},
            {"GPIO 14 (header pin 8, wiringPi 15) belongs to serial0/uart1 (/soc/serial@7e215040)",
             "enable_uart=0"}},
        Row{"Spi0",
            {{"/soc/spi@7e204000", "okay"}},
            {},
            {"GPIO 9 (header pin 21, wiringPi 13) belongs to spi0 (/soc/spi@7e204000)",
             "GPIO 10 (header pin 19, wiringPi 12)", "GPIO 11 (header pin 23, wiringPi 14)",
             "dtparam=spi=off"}},
        Row{"I2cOfTheHatEeprom",
            {{"/soc/i2c@7e205000", "okay"}},
            {},
            {"GPIO 0 (header pin 27, wiringPi 30) belongs to i2c0/i2c_vc (/soc/i2c@7e205000)",
             "dtparam=i2c_vc=off"}},
        // GPIO 2/3 are not on the pin map.
        Row{"I2cArmOnPinsTheRigDoesNotUse", {{"/soc/i2c@7e804000", "okay"}}, {}, {}},
        // A group at a GPIO function leaves the pin to gpiolib, which says
        // "busy" itself when the driver takes the line.
        Row{"GpioFunctionGroup", {{"/onewire@0", "okay"}, {"/leds", "okay"}}, {}, {}},
        // Nothing below a disabled node probes.
        Row{"EnabledUartUnderADisabledBus", {{Uart0, "okay"}}, {"/soc"}, {}},
        // Pi 5: the RP1's groups name pins as strings on child nodes.
        Row{"Rp1Uart0",
            {{"/axi/pcie@120000/rp1/serial@30000", "okay"}},
            {},
            {"GPIO 14 (header pin 8, wiringPi 15) belongs to /axi/pcie@120000/rp1/serial@30000",
             "GPIO 15 (header pin 10, wiringPi 16)", "enable_uart=0"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The pin controller's own pinctrl-0 (its default state: GPIO 9-11 at ALT0
// in the base tree) is not a peripheral, and a machine without a device
// tree (the fake's default, a PC) skips the check.
TEST(PeripheralPinsBase, ThePinControllersOwnDefaultAndNoTreeStart) {
    const dtfixture::Written written(dtfixture::piTree());
    for (const char* root : {written.root().c_str(), static_cast<const char*>(nullptr)}) {
        kfake::install(kfake::raspberryPi3());
        kfake::shareHostDirectory(written.root());
        kernelhw::useDeviceTree(root);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(hw::setUpPins(Outputs.data(), Outputs.size()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        hw::release();
    }
    kernelhw::useDeviceTree(nullptr);
}

// Only the state named "default" is muxed when the driver probes: an I2C
// bus multiplexer's "i2c0" state on GPIO 0/1 is selected later, per
// transfer, so the controller starts and warns; a default that is the
// second state refuses with that state's pins.
TEST(PeripheralPinStates, OnlyTheDefaultStateRefusesALaterStateWarns) {
    struct Case {
        const char* name;
        std::string names;
        std::vector<std::uint32_t> states;  // pinctrl-0, pinctrl-1
        bool starts;
        const char* said;
    };
    using dtfixture::strs;
    const Case cases[] = {
        {"MuxStatesNamedOtherwise",
         strs({"i2c0", "i2c_csi_dsi"}),
         {dtfixture::I2c0Gpio0, dtfixture::I2c0Gpio44},
         true,
         "warning: GPIO 0 (header pin 27, wiringPi 30) can be taken by /i2c0mux in its pin state "
         "\"i2c0\""},
        {"DefaultIsTheSecondState",
         strs({"sleep", "default"}),
         {dtfixture::I2c0Gpio44, dtfixture::I2c0Gpio0},
         false,
         "GPIO 0 (header pin 27, wiringPi 30) belongs to /i2c0mux"},
    };
    for (const Case& c : cases) {
        dtfixture::Tree tree = dtfixture::piTree();
        tree["/i2c0mux"]["compatible"] = str("i2c-mux-pinctrl");
        tree["/i2c0mux"]["pinctrl-names"] = c.names;
        tree["/i2c0mux"]["pinctrl-0"] = dtfixture::cells({c.states[0]});
        tree["/i2c0mux"]["pinctrl-1"] = dtfixture::cells({c.states[1]});
        const dtfixture::Written written(tree);
        kfake::install(kfake::raspberryPi3());
        kfake::shareHostDirectory(written.root());
        kernelhw::useDeviceTree(written.root().c_str());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(hw::setUpPins(Outputs.data(), Outputs.size()), c.starts) << c.name;
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.said), std::string::npos) << c.name << "\n" << errors;
        hw::release();
    }
    kernelhw::useDeviceTree(nullptr);
}

}  // namespace
