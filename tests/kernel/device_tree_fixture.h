// A device tree written to a temporary directory as the kernel shows one in
// /proc/device-tree: a directory per node, a file per property (strings
// NUL-terminated, cells big-endian 32-bit). The base is a Raspberry Pi 3
// layout with every optional peripheral disabled; a test changes the nodes
// it is about before writing it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dtfixture {

// Appends exactly one NUL through the counted constructor, since adding the literal "\0" would
// append nothing. An empty s still gives one byte.
inline std::string str(const std::string& s) {
    return s + std::string(1, '\0');
}
// Each string keeps its own NUL, so {"a", "bc"} becomes the five bytes a, NUL, b, c, NUL. An empty
// list gives an empty property.
inline std::string strs(const std::vector<std::string>& list) {
    std::string bytes;
    for (const auto& s : list) bytes += str(s);
    return bytes;
}
inline std::string cells(const std::vector<std::uint32_t>& values) {
    std::string bytes;
    for (std::uint32_t v : values) {
        // The shifts run 24, 16, 8, 0 and the cast keeps the low byte, so 0x2e is stored as 00 00
        // 00 2e whatever the host's byte order. shift must stay signed: the loop ends when it
        // reaches -8.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
    }
    return bytes;
}

// Node path ("/soc/serial@7e201000") -> property -> bytes.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

// Phandles of the pin groups in piTree.
enum : std::uint32_t {
    // These values link a peripheral's pinctrl-0 to the group carrying the same phandle, so each
    // must stay distinct, also from the 0x2e of the pin controller itself.
    GpioOut = 0x10,  // the pin controller's own default: GPIO 6 as an output
    Alt0 = 0x11,     // and 4, 5, 7..11 at alternate function 0 (its hog)
    Uart0Gpio14 = 0x20,
    Uart1Gpio14 = 0x21,
    Spi0Gpio7 = 0x22,
    I2c0Gpio0 = 0x23,
    I2c1Gpio2 = 0x24,
    W1Gpio5 = 0x25,  // a GPIO-function group (input)
    I2c0Gpio44 = 0x26,
    Rp1Uart0 = 0x30,
    Rp1Leds = 0x31,  // function "gpio"
};

// brcm,function values.
constexpr std::uint32_t FselInput = 0, FselAlt0 = 4, FselAlt5 = 2;

// Returns a fresh map on every call, so a test can change its copy without affecting another.
inline Tree piTree() {
    const std::string gpio = "/soc/gpio@7e200000";
    const std::string rp1 = "/axi/pcie@120000/rp1/gpio@d0000";
    Tree t;
    t["/"]["compatible"] = strs({"raspberrypi,3-model-b", "brcm,bcm2837"});
    // The serial aliases cross the symbols below: serial0 is the node labelled uart1, and serial1
    // the one labelled uart0.
    t["/aliases"]["serial0"] = str("/soc/serial@7e215040");
    t["/aliases"]["serial1"] = str("/soc/serial@7e201000");
    t["/aliases"]["spi0"] = str("/soc/spi@7e204000");
    t["/aliases"]["i2c0"] = str("/soc/i2c@7e205000");
    t["/aliases"]["i2c1"] = str("/soc/i2c@7e804000");
    t["/__symbols__"]["uart0"] = str("/soc/serial@7e201000");
    t["/__symbols__"]["uart1"] = str("/soc/serial@7e215040");
    t["/__symbols__"]["spi0"] = str("/soc/spi@7e204000");
    t["/__symbols__"]["i2c_vc"] = str("/soc/i2c@7e205000");
    t["/__symbols__"]["i2c_arm"] = str("/soc/i2c@7e804000");
    t["/__symbols__"]["gpio"] = str(gpio);
    t["/soc"]["compatible"] = str("simple-bus");
    t[gpio]["compatible"] = str("brcm,bcm2835-gpio");
    t[gpio]["phandle"] = cells({0x2e});
    t[gpio]["pinctrl-names"] = str("default");
    // Two phandles in one property, eight bytes in all: a reader has to walk the cells, not take
    // just the first.
    t[gpio]["pinctrl-0"] = cells({GpioOut, Alt0});
    // Adds a group as a child node of the pin controller. Its single function cell applies to
    // every pin in the list.
    const auto group = [&t, &gpio](const char* name, std::uint32_t phandle,
                                   std::vector<std::uint32_t> pins, std::uint32_t function) {
        const std::string node = gpio + "/" + name;
        t[node]["phandle"] = cells({phandle});
        t[node]["brcm,pins"] = cells(pins);
        t[node]["brcm,function"] = cells({function});
    };
    group("gpioout", GpioOut, {6}, 1);
    group("alt0", Alt0, {4, 5, 7, 8, 9, 10, 11}, FselAlt0);
    group("uart0_gpio14", Uart0Gpio14, {14, 15}, FselAlt0);
    // Same pins as uart0_gpio14, so only the function value and the phandle tell the two groups
    // apart.
    group("uart1_gpio14", Uart1Gpio14, {14, 15}, FselAlt5);
    group("spi0_gpio7", Spi0Gpio7, {7, 8, 9, 10, 11}, FselAlt0);
    group("i2c0_gpio0", I2c0Gpio0, {0, 1}, FselAlt0);
    group("i2c1_gpio2", I2c1Gpio2, {2, 3}, FselAlt0);
    group("w1_gpio5", W1Gpio5, {5}, FselInput);
    group("i2c0_gpio44", I2c0Gpio44, {44, 45}, FselAlt0);
    // Adds a disabled node whose default pin state is one group. To switch it on, a test
    // overwrites status in the returned tree.
    const auto peripheral = [&t](const std::string& node, const char* compatible,
                                 std::uint32_t pins) {
        t[node]["compatible"] = str(compatible);
        t[node]["status"] = str("disabled");
        t[node]["pinctrl-names"] = str("default");
        t[node]["pinctrl-0"] = cells({pins});
    };
    peripheral("/soc/serial@7e201000", "arm,pl011", Uart0Gpio14);
    peripheral("/soc/serial@7e215040", "brcm,bcm2835-aux-uart", Uart1Gpio14);
    peripheral("/soc/spi@7e204000", "brcm,bcm2835-spi", Spi0Gpio7);
    peripheral("/soc/i2c@7e205000", "brcm,bcm2835-i2c", I2c0Gpio0);
    peripheral("/soc/i2c@7e804000", "brcm,bcm2835-i2c", I2c1Gpio2);
    peripheral("/onewire@0", "w1-gpio", W1Gpio5);
    // A Pi 5's RP1: generic pinconf groups, the pins on child nodes.
    t[rp1]["compatible"] = str("raspberrypi,rp1-gpio");
    // This node holds only the phandle; function and pins sit on its two children, and pins are
    // names such as "gpio14", not cells.
    t[rp1 + "/rp1_uart0_14_15"]["phandle"] = cells({Rp1Uart0});
    t[rp1 + "/rp1_uart0_14_15/pin_txd"]["function"] = str("uart0");
    t[rp1 + "/rp1_uart0_14_15/pin_txd"]["pins"] = strs({"gpio14"});
    t[rp1 + "/rp1_uart0_14_15/pin_rxd"]["function"] = str("uart0");
    t[rp1 + "/rp1_uart0_14_15/pin_rxd"]["pins"] = strs({"gpio15"});
    t[rp1 + "/rp1_leds"]["phandle"] = cells({Rp1Leds});
    // Unlike the UART group, this one has function and pins on the phandle's own node, so both
    // shapes are covered.
    t[rp1 + "/rp1_leds"]["function"] = str("gpio");
    t[rp1 + "/rp1_leds"]["pins"] = strs({"gpio12"});
    peripheral("/axi/pcie@120000/rp1/serial@30000", "arm,pl011-axi", Rp1Uart0);
    peripheral("/leds", "gpio-leds", Rp1Leds);
    return t;
}

// A temporary directory holding a tree; removed with the object.
class Written {
  public:
    explicit Written(const Tree& tree) {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char pattern[] = "/tmp/cablerig-dt-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        root_ = made != nullptr ? made : "";
        for (const auto& [node, properties] : tree) {
            // The root node maps to the temporary directory itself; other paths already begin with
            // a slash.
            const std::string dir = root_ + (node == "/" ? "" : node);
            makeDirectories(dir);
            for (const auto& [name, bytes] : properties) {
                // The string is written by its length, so embedded NULs reach the file. The
                // temporary stream closes at the end of the statement, before the tree is read.
                std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
            }
        }
    }
    ~Written() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    // A copy would name the same directory, and the first of the two destroyed would delete it
    // under the other.
    Written(const Written&) = delete;
    Written& operator=(const Written&) = delete;
    const std::string& root() const { return root_; }

  private:
    // Creates every missing parent, since a tree may name /axi/pcie@120000/rp1/serial@30000
    // without listing /axi. Directories that exist already just make mkdir fail, which is ignored.
    static void makeDirectories(const std::string& dir) {
        for (std::size_t slash = 1; slash != std::string::npos;) {
            // For /tmp/x/soc the search stops at 4, then 6, then npos, making /tmp, /tmp/x and
            // finally the whole path, because substr(0, npos) is the full string.
            slash = dir.find('/', slash + 1);
            ::mkdir(dir.substr(0, slash).c_str(), 0755);
        }
    }
    std::string root_;
};

}  // namespace dtfixture
