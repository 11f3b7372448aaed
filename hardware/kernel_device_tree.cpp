#include "hardware/kernel_device_tree.h"

#include <cstdio>
#include <cstring>

#include "hardware/kernel.h"
#include "hardware/kernel_files.h"
#include "hardware/kernel_sys.h"
#include "hardware/pin_numbers.h"

namespace {

using namespace kernelfiles;

}  // namespace

namespace kerneltree {

// ---- Pins a peripheral holds: the device tree ------------------------------------------
//
// A node of the device tree is a directory, a property a file. An enabled
// node (status "okay" or "ok", or none, and every ancestor enabled) with a
// pinctrl-0 property has the pin controller mux the pin groups it names
// (big-endian 32-bit phandles) to it when its driver probes. The groups
// are the children of the header's pin controller node:
//   bcm2835/bcm2711: brcm,pins (cells, GPIO numbers) and brcm,function (one
//     cell for all pins or one per pin: 0 input, 1 output, 2..7 the
//     alternate functions);
//   RP1 (Pi 5) and generic pinconf: pins (strings "gpio14") and function
//     (a string, "gpio" for none), on the group or on its child nodes.
// A pin of such a group with a function other than GPIO belongs to the
// peripheral. Groups that the pin controller's own node names (its
// default state, not a peripheral) are not counted.

constexpr const char* DeviceTreeRoots[] = {"/proc/device-tree", "/sys/firmware/devicetree/base"};
// The compatible strings of the header's pin controller nodes.
constexpr const char* HeaderPinControllerNodes[] = {
    "brcm,bcm2835-gpio",
    "brcm,bcm2711-gpio",
    "brcm,bcm7211-gpio",
    "raspberrypi,rp1-gpio",
};
constexpr std::uint32_t FunctionInput = 0;   // brcm,function of a GPIO input
constexpr std::uint32_t FunctionOutput = 1;  // and of an output
constexpr std::size_t TreePathBytes = 512;
constexpr std::size_t PropertyBytes = 1024;
constexpr std::size_t MaxGroups = 512;
constexpr std::size_t MaxPhandles = 32;  // in one pinctrl-0
constexpr int MaxTreeDepth = 12;
constexpr int MaxPinStates = 8;  // pinctrl-0 .. pinctrl-7 of one node

const char* deviceTreeOverride = nullptr;

// The device tree's root directory, or nullptr when the machine has none.
const char* deviceTreeRoot() {
    if (deviceTreeOverride != nullptr) return deviceTreeOverride;
    for (const char* root : DeviceTreeRoots) {
        if (ksys::forEachEntry(
                root, [](const char*, bool, void*) {}, nullptr) == 0)
            return root;
    }
    return nullptr;
}

struct Property {
    char bytes[PropertyBytes];
    long length = -1;  // -1: no such property
};

bool readProperty(const char* node, const char* name, Property& p) {
    char path[TreePathBytes];
    if (std::snprintf(path, sizeof path, "%s/%s", node, name) >= static_cast<int>(sizeof path)) {
        p.length = -1;
        return false;
    }
    p.length = readSmallFile(path, p.bytes, sizeof p.bytes - 1);
    if (p.length < 0) return false;
    p.bytes[p.length] = '\0';
    return true;
}

// Whether a NUL-separated string list holds text.
bool listHolds(const Property& p, const char* text) {
    for (const char* c = p.bytes; c < p.bytes + p.length; c += std::strlen(c) + 1) {
        if (std::strcmp(c, text) == 0) return true;
    }
    return false;
}

bool nodeEnabled(const char* node) {
    Property status;
    if (!readProperty(node, "status", status)) return true;
    return std::strcmp(status.bytes, "okay") == 0 || std::strcmp(status.bytes, "ok") == 0;
}

bool isHeaderPinController(const char* node) {
    Property compatible;
    if (!readProperty(node, "compatible", compatible)) return false;
    for (const char* c : HeaderPinControllerNodes) {
        if (listHolds(compatible, c)) return true;
    }
    return false;
}

std::uint32_t cell(const Property& p, std::size_t i) {
    return bigEndian32(reinterpret_cast<const unsigned char*>(p.bytes) + CellBytes * i);
}

std::size_t cellCount(const Property& p) {
    return p.length > 0 ? static_cast<std::size_t>(p.length) / CellBytes : 0;
}

std::uint64_t pinBit(std::uint32_t gpio) {
    return gpio < 64 ? 1ull << gpio : 0;
}

// The pins of one group node (without its children) that it muxes to a
// peripheral.
std::uint64_t peripheralPinsOf(const char* node) {
    std::uint64_t pins = 0;
    Property list;
    Property function;
    if (readProperty(node, "brcm,pins", list)) {
        const bool haveFunction = readProperty(node, "brcm,function", function);
        const std::size_t functions = haveFunction ? cellCount(function) : 0;
        for (std::size_t i = 0; i < cellCount(list); ++i) {
            if (functions == 0) continue;
            const std::uint32_t f = cell(function, functions == 1 ? 0 : i < functions ? i : 0);
            if (f != FunctionInput && f != FunctionOutput) pins |= pinBit(cell(list, i));
        }
        return pins;
    }
    if (readProperty(node, "pins", list) && readProperty(node, "function", function) &&
        std::strcmp(function.bytes, "gpio") != 0) {
        for (const char* c = list.bytes; c < list.bytes + list.length; c += std::strlen(c) + 1) {
            if (std::strncmp(c, "gpio", 4) != 0 || c[4] < '0' || c[4] > '9') continue;
            std::uint32_t gpio = 0;
            for (const char* d = c + 4; *d >= '0' && *d <= '9' && gpio < 1000; ++d) {
                gpio = gpio * 10 + static_cast<std::uint32_t>(*d - '0');
            }
            pins |= pinBit(gpio);
        }
    }
    return pins;
}

struct PinGroup {
    std::uint32_t phandle;
    std::uint64_t pins;  // muxed to a peripheral
};

struct TreeScan {
    const char* root;
    std::uint64_t wanted;  // the pins asked about
    PinGroup groups[MaxGroups];
    std::size_t groupCount = 0;
    // Filled by the second walk: each pin's holder, one report per pin.
    std::uint64_t held = 0;
    // laterState: nullptr for a state applied when the driver probes (the
    // pins are held), else the name of a state the driver may select later.
    void (*onHolder)(const char* root, const char* node, const char* laterState, std::uint64_t pins,
                     void* context) = nullptr;
    void* context = nullptr;
};

struct WalkFrame {
    TreeScan* scan;
    const char* parent;
    int depth;
    bool enabled;
    bool insideController;
    int pass;  // 1: the groups, 2: the peripherals that use them
};

void walkNode(TreeScan& scan, const char* node, int depth, bool enabled, bool insideController,
              int pass);

void visitChild(const char* name, bool directory, void* context) {
    const WalkFrame& f = *static_cast<const WalkFrame*>(context);
    if (!directory || f.depth >= MaxTreeDepth) return;
    char child[TreePathBytes];
    if (std::snprintf(child, sizeof child, "%s/%s", f.parent, name) >=
        static_cast<int>(sizeof child))
        return;
    walkNode(*f.scan, child, f.depth + 1, f.enabled, f.insideController, f.pass);
}

struct GroupPins {
    const char* node;
    std::uint64_t pins;
};

void sumChildPins(const char* name, bool directory, void* context) {
    if (!directory) return;
    GroupPins& group = *static_cast<GroupPins*>(context);
    char child[TreePathBytes];
    if (std::snprintf(child, sizeof child, "%s/%s", group.node, name) >=
        static_cast<int>(sizeof child))
        return;
    group.pins |= peripheralPinsOf(child);
}

void walkNode(TreeScan& scan, const char* node, int depth, bool enabled, bool insideController,
              int pass) {
    const bool controller = !insideController && isHeaderPinController(node);
    if (insideController && pass == 1) {
        // A group: a direct child of the controller node (with a phandle
        // when anything names it); its pins on itself or on its children.
        Property phandle;
        if ((readProperty(node, "phandle", phandle) ||
             readProperty(node, "linux,phandle", phandle)) &&
            cellCount(phandle) == 1 && scan.groupCount < MaxGroups) {
            GroupPins group{node, peripheralPinsOf(node)};
            ksys::forEachEntry(node, sumChildPins, &group);
            scan.groups[scan.groupCount++] = PinGroup{cell(phandle, 0), group.pins};
        }
        return;
    }
    const bool nodeOn = enabled && nodeEnabled(node);
    if (pass == 2 && nodeOn && !controller && !insideController) {
        // pinctrl-N is the state named by the N-th string of pinctrl-names.
        // The kernel applies "default" (and "init") when the driver probes;
        // a state of another name (an I2C bus multiplexer's "i2c0") only
        // when the driver selects it. Without names pinctrl-0 is taken for
        // the default: refusing is the safe side.
        Property names;
        const bool named = readProperty(node, "pinctrl-names", names);
        const char* name = named ? names.bytes : nullptr;
        for (int state = 0; state < MaxPinStates; ++state) {
            char property[24];
            std::snprintf(property, sizeof property, "pinctrl-%d", state);
            Property pinctrl;
            if (!readProperty(node, property, pinctrl)) break;
            std::uint64_t pins = 0;
            for (std::size_t i = 0; i < cellCount(pinctrl) && i < MaxPhandles; ++i) {
                for (std::size_t g = 0; g < scan.groupCount; ++g) {
                    if (scan.groups[g].phandle == cell(pinctrl, i)) pins |= scan.groups[g].pins;
                }
            }
            const bool atProbe = name == nullptr ? !named && state == 0
                                                 : std::strcmp(name, "default") == 0 ||
                                                       std::strcmp(name, "init") == 0;
            pins &= scan.wanted & ~scan.held;
            if (pins != 0 && atProbe) {
                scan.held |= pins;
                scan.onHolder(scan.root, node, nullptr, pins, scan.context);
            } else if (pins != 0 && name != nullptr) {
                scan.onHolder(scan.root, node, name, pins, scan.context);
            }
            if (name != nullptr) {
                name += std::strlen(name) + 1;
                if (name >= names.bytes + names.length) name = nullptr;
            }
        }
    }
    // Below a disabled node nothing probes; the controller's children are
    // groups, read in the first pass only.
    if (pass == 2 && (!nodeOn || controller)) return;
    WalkFrame frame{&scan, node, depth, nodeOn, controller, pass};
    ksys::forEachEntry(node, visitChild, &frame);
}

// The names a node goes by: an alias (/aliases, "serial0") and a label
// (/__symbols__, "uart0"), each the smallest in byte order that names it, so
// the message is the same on every run.
struct NodeNames {
    const char* root;
    const char* path;  // below the root: "/soc/serial@7e201000"
    char names[2][64];
};

void matchName(const char* directory, const char* name, NodeNames& n, int which) {
    char file[TreePathBytes];
    std::snprintf(file, sizeof file, "%s/%s/%s", n.root, directory, name);
    Property value;
    value.length = readSmallFile(file, value.bytes, sizeof value.bytes - 1);
    if (value.length <= 0) return;
    value.bytes[value.length] = '\0';
    if (std::strcmp(value.bytes, n.path) != 0) return;
    char* slot = n.names[which];
    if (slot[0] == '\0' || std::strcmp(name, slot) < 0) std::snprintf(slot, 64, "%s", name);
}

void nodeNames(NodeNames& n) {
    n.names[0][0] = n.names[1][0] = '\0';
    char directory[TreePathBytes];
    std::snprintf(directory, sizeof directory, "%s/aliases", n.root);
    ksys::forEachEntry(
        directory,
        [](const char* name, bool isDirectory, void* context) {
            if (!isDirectory && std::strcmp(name, "name") != 0)
                matchName("aliases", name, *static_cast<NodeNames*>(context), 0);
        },
        &n);
    std::snprintf(directory, sizeof directory, "%s/__symbols__", n.root);
    ksys::forEachEntry(
        directory,
        [](const char* name, bool isDirectory, void* context) {
            if (!isDirectory && std::strcmp(name, "name") != 0)
                matchName("__symbols__", name, *static_cast<NodeNames*>(context), 1);
        },
        &n);
    if (std::strcmp(n.names[0], n.names[1]) == 0) n.names[1][0] = '\0';
}

// The config.txt line that takes a peripheral off its pins, by the kind of
// node (its name before the unit address, as the device-tree naming
// convention has it).
const char* remedyFor(const char* path, std::uint64_t pins) {
    const char* base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    const auto kind = [base](const char* k) {
        const std::size_t n = std::strlen(k);
        return std::strncmp(base, k, n) == 0 &&
               (base[n] == '@' || base[n] == '\0' || (base[n] >= '0' && base[n] <= '9'));
    };
    if (kind("serial") || kind("uart")) {
        return "set enable_uart=0 in /boot/firmware/config.txt and remove any "
               "dtoverlay=disable-bt, dtoverlay=miniuart-bt or dtoverlay=uart… line, take "
               "console=serial0,115200 out of /boot/firmware/cmdline.txt (sudo raspi-config: "
               "Interface Options, Serial Port: no login shell, no serial hardware), reboot";
    }
    if (kind("spi")) {
        return "set dtparam=spi=off in /boot/firmware/config.txt and remove any "
               "dtoverlay=spi0-… line or SPI device overlay (sudo raspi-config: Interface "
               "Options, SPI: No), reboot";
    }
    if (kind("i2c")) {
        return (pins & (pinBit(0) | pinBit(1))) != 0
                   ? "set dtparam=i2c_vc=off in /boot/firmware/config.txt and remove any "
                     "dtparam=i2c_csi_dsi0=on line (the HAT EEPROM bus, ID_SD/ID_SC), reboot"
                   : "set dtparam=i2c_arm=off in /boot/firmware/config.txt and remove any "
                     "dtoverlay=i2c… line (sudo raspi-config: Interface Options, I2C: No), reboot";
    }
    return "remove the dtoverlay= or dtparam= line of /boot/firmware/config.txt that enables "
           "this node (sudo dtoverlay -l lists the overlays loaded at run time), reboot";
}

// Describes a node for messages: "serial0/uart0 (/soc/serial@7e201000)".
void describeNode(const char* root, const char* node, char* text, std::size_t size) {
    NodeNames n{root, node + std::strlen(root), {}};
    if (n.path[0] == '\0') n.path = "/";
    nodeNames(n);
    if (n.names[0][0] != '\0' && n.names[1][0] != '\0') {
        std::snprintf(text, size, "%s/%s (%s)", n.names[0], n.names[1], n.path);
    } else if (n.names[0][0] != '\0' || n.names[1][0] != '\0') {
        std::snprintf(text, size, "%s (%s)", n.names[0][0] != '\0' ? n.names[0] : n.names[1],
                      n.path);
    } else {
        std::snprintf(text, size, "%s", n.path);
    }
}

// The pins of wanted (bit n: GPIO n) that an enabled peripheral holds
// through the device tree; onHolder is called once per holder with the
// pins it holds (each pin is reported once). 0 without a device tree.
std::uint64_t peripheralHolders(std::uint64_t wanted,
                                void (*onHolder)(const char* root, const char* node,
                                                 const char* laterState, std::uint64_t pins,
                                                 void* context),
                                void* context) {
    const char* root = deviceTreeRoot();
    if (root == nullptr) return 0;
    static TreeScan scan;  // 8 KB of groups: not on the stack
    scan = TreeScan{};
    scan.root = root;
    scan.wanted = wanted;
    scan.onHolder = onHolder;
    scan.context = context;
    walkNode(scan, root, 0, true, false, 1);
    walkNode(scan, root, 0, true, false, 2);
    return scan.held;
}

// Start-up's report of a peripheral's pins: a refusal for the pins it
// holds, a warning for those a later pin state of it may take.
void refusePeripheralPins(const char* root, const char* node, const char* laterState,
                          std::uint64_t pins, void* /*context*/) {
    char holder[TreePathBytes + 160];
    describeNode(root, node, holder, sizeof holder);
    for (int gpio = 0; gpio < 64; ++gpio) {
        if ((pins & pinBit(static_cast<std::uint32_t>(gpio))) == 0) continue;
        if (laterState != nullptr) {
            complain(
                "warning: GPIO %d (header pin %d, wiringPi %d) can be taken by %s in its pin "
                "state \"%s\": the pin is free now and the controller drives it, but that "
                "peripheral would take it back when its driver selects that state; to be sure, "
                "%s",
                gpio, pinmap::headerPinOfBcm(gpio), pinmap::wiringPiOfBcm(gpio), holder, laterState,
                remedyFor(node, pins));
            continue;
        }
        complain(
            "GPIO %d (header pin %d, wiringPi %d) belongs to %s: the device tree gives it to "
            "that peripheral, and a GPIO request would silently take it away; to free it, %s",
            gpio, pinmap::headerPinOfBcm(gpio), pinmap::wiringPiOfBcm(gpio), holder,
            remedyFor(node, pins));
    }
}

}  // namespace kerneltree

namespace kernelhw {

void useDeviceTree(const char* root) {
    kerneltree::deviceTreeOverride = root;
}

}  // namespace kernelhw
