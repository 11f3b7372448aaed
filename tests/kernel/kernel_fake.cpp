#include "kernel/kernel_fake.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "hardware/kernel_sys.h"
#include "hardware/play.h"

namespace kfake {

namespace {

constexpr const char* DevDirectory = "/dev/";
constexpr const char* PwmDirectory = "/sys/class/pwm/";
constexpr const char* PlatformDirectory = "/sys/bus/platform/devices/";
constexpr int FirstDescriptor = 100;

// The flags a line request may carry (gpiolib-cdev's GPIO_V2_LINE_VALID_FLAGS).
constexpr std::uint64_t ValidLineFlags =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT |
    GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_OPEN_DRAIN |
    GPIO_V2_LINE_FLAG_OPEN_SOURCE | GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
    GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED |
    GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

struct ChipState {
    GpioChip desc;
    std::vector<Line> lines;
};

struct ChannelState {
    Channel c;
    int generation = 0;  // bumped at unexport: older descriptors are stale
};

struct PwmState {
    PwmChip desc;
    std::vector<ChannelState> channels;
};

enum class Kind { Chip, Request, Export, Unexport, Npwm, Compatible, Gpios, Attribute, Text, Host };

struct Descriptor {
    Kind kind = Kind::Chip;
    int accessMode = O_RDONLY;  // O_RDONLY, O_WRONLY, O_RDWR
    std::size_t chip = 0;
    std::vector<unsigned> offsets;  // Request
    unsigned channel = 0;
    std::string attribute;  // period, duty_cycle, enable, polarity
    int generation = 0;
    std::size_t readOffset = 0;
    std::string text;  // Text: a read-only file's whole content
    int hostFd = -1;   // Host: a file of the shared host directory
};

Descriptor descriptor(Kind kind, int accessMode) {
    Descriptor d;
    d.kind = kind;
    d.accessMode = accessMode;
    return d;
}

struct Kernel {
    std::uint64_t setValuesCalls = 0;
    std::vector<ChipState> chips;
    std::vector<PwmState> pwms;
    std::vector<PlatformDevice> platformDevices;
    std::map<int, Descriptor> descriptors;
    int nextDescriptor = FirstDescriptor;
    std::set<std::string> denied;
    int attributeRefusals = 0;
    std::map<std::pair<std::size_t, unsigned>, int> refusalsLeft;
    std::uint64_t now_ns = 0;
    std::string hostDirectory;  // served from the host's file system, read-only
    std::vector<Event> events;
    std::FILE* log = nullptr;
};

Kernel& kernel() {
    static Kernel k;
    return k;
}

void record(const std::string& what) {
    Kernel& k = kernel();
    k.events.push_back({k.now_ns / 1000, what});
    if (k.log != nullptr) {
        std::fprintf(k.log, "%llu %s\n", static_cast<unsigned long long>(k.now_ns / 1000),
                     what.c_str());
        std::fflush(k.log);
    }
}

int fail(int error) {
    errno = error;
    return -1;
}

int addDescriptor(const Descriptor& d) {
    Kernel& k = kernel();
    const int fd = k.nextDescriptor++;
    k.descriptors[fd] = d;
    return fd;
}

Descriptor* descriptorOf(int fd) {
    auto& all = kernel().descriptors;
    const auto it = all.find(fd);
    return it == all.end() ? nullptr : &it->second;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool underHostDirectory(const std::string& path) {
    const std::string& dir = kernel().hostDirectory;
    return !dir.empty() && startsWith(path, dir) &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// The kernel's kstrtou64 on a sysfs write: decimal (or 0x.., 0..) digits and
// at most one trailing newline.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.empty()) return false;
    int base = 10;
    std::size_t i = 0;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
        i = 1;
    }
    if (i == t.size()) return false;
    value = 0;
    for (; i < t.size(); ++i) {
        int digit;
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<unsigned>(base))
            return false;  // ERANGE in the kernel; EINVAL is close enough for a fake
        value = value * static_cast<unsigned>(base) + static_cast<std::uint64_t>(digit);
    }
    return true;
}

std::size_t pwmIndexOfGpio(int gpio) {
    const Kernel& k = kernel();
    for (std::size_t i = 0; i < k.pwms.size(); ++i) {
        if (k.pwms[i].desc.gpio == gpio) return i;
    }
    return k.pwms.size();
}

std::string pwmLabel(std::size_t pwm) {
    const PwmChip& desc = kernel().pwms[pwm].desc;
    return desc.gpio >= 0 ? std::to_string(desc.gpio) : desc.name;
}

std::string bigEndianCells(const std::vector<std::uint32_t>& cells) {
    std::string bytes;
    for (std::uint32_t c : cells) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(c >> shift));
    }
    return bytes;
}

// ---- GPIO ioctls -------------------------------------------------------------------

// The request's attribute of kind id that covers line i, or nullptr.
const gpio_v2_line_config_attribute* attributeFor(const gpio_v2_line_config& config, unsigned i,
                                                  std::uint32_t id) {
    for (unsigned a = 0; a < config.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a) {
        const auto& attr = config.attrs[a];
        if (attr.attr.id == id && (attr.mask >> i & 1u) != 0) return &attr;
    }
    return nullptr;
}

std::uint64_t lineFlags(const gpio_v2_line_config& config, unsigned i) {
    const auto* attr = attributeFor(config, i, GPIO_V2_LINE_ATTR_ID_FLAGS);
    return attr != nullptr ? attr->attr.flags : config.flags;
}

int outputValue(const gpio_v2_line_config& config, unsigned i) {
    const auto* attr = attributeFor(config, i, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    return attr != nullptr ? static_cast<int>(attr->attr.values >> i & 1u) : 0;
}

bool allZero(const std::uint32_t* words, std::size_t count) {
    return std::all_of(words, words + count, [](std::uint32_t w) { return w == 0; });
}

bool flagsValid(std::uint64_t flags) {
    if ((flags & ~ValidLineFlags) != 0) return false;
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) && (flags & GPIO_V2_LINE_FLAG_OUTPUT)) return false;
    return true;
}

int requestLines(std::size_t chipIndex, gpio_v2_line_request& request) {
    ChipState& chip = kernel().chips[chipIndex];
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX) return fail(EINVAL);
    if (!allZero(request.padding, sizeof request.padding / sizeof request.padding[0]))
        return fail(EINVAL);
    const gpio_v2_line_config& config = request.config;
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return fail(EINVAL);
    if (!allZero(config.padding, sizeof config.padding / sizeof config.padding[0]))
        return fail(EINVAL);
    for (unsigned i = 0; i < request.num_lines; ++i) {
        if (!flagsValid(lineFlags(config, i))) return fail(EINVAL);
    }
    // The kernel requests line by line and frees them all when one fails.
    std::vector<unsigned> taken;
    for (unsigned i = 0; i < request.num_lines; ++i) {
        const unsigned offset = request.offsets[i];
        int error = 0;
        if (offset >= chip.desc.lines) {
            error = EINVAL;
        } else if (chip.lines[offset].requested) {
            error = EBUSY;
        }
        if (error != 0) {
            for (unsigned t : taken) chip.lines[t].requested = false;
            return fail(error);
        }
        chip.lines[offset].requested = true;
        taken.push_back(offset);
    }
    std::string what = "request " + chip.desc.name;
    for (unsigned i = 0; i < request.num_lines; ++i) {
        Line& l = chip.lines[request.offsets[i]];
        const std::uint64_t flags = lineFlags(config, i);
        l.consumer =
            request.consumer[0] != '\0'
                ? std::string(request.consumer, strnlen(request.consumer, sizeof request.consumer))
                : "?";
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            l.output = true;
            l.value = outputValue(config, i);
        } else if (flags & GPIO_V2_LINE_FLAG_INPUT) {
            l.output = false;
        }
        what += " " + std::to_string(request.offsets[i]);
    }
    Descriptor d = descriptor(Kind::Request, O_RDONLY);
    d.chip = chipIndex;
    d.offsets = taken;
    request.fd = addDescriptor(d);
    record(what);
    return 0;
}

int lineInfo(std::size_t chipIndex, gpio_v2_line_info& info) {
    const ChipState& chip = kernel().chips[chipIndex];
    if (!allZero(info.padding, sizeof info.padding / sizeof info.padding[0])) return fail(EINVAL);
    if (info.offset >= chip.desc.lines) return fail(EINVAL);
    const unsigned offset = info.offset;
    const Line& l = chip.lines[offset];
    info = gpio_v2_line_info{};
    info.offset = offset;
    std::snprintf(info.consumer, sizeof info.consumer, "%s", l.consumer.c_str());
    info.flags = l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (l.requested) info.flags |= GPIO_V2_LINE_FLAG_USED;
    return 0;
}

int setValues(const Descriptor& d, const gpio_v2_line_values& values) {
    ++kernel().setValuesCalls;
    ChipState& chip = kernel().chips[d.chip];
    unsigned selected = 0;
    for (std::size_t i = 0; i < d.offsets.size(); ++i) {
        if ((values.mask >> i & 1u) == 0) continue;
        if (!chip.lines[d.offsets[i]].output) return fail(EPERM);
        ++selected;
    }
    if (selected == 0) return fail(EINVAL);
    for (std::size_t i = 0; i < d.offsets.size(); ++i) {
        if ((values.mask >> i & 1u) == 0) continue;
        const int level = static_cast<int>(values.bits >> i & 1u);
        chip.lines[d.offsets[i]].value = level;
        record("set " + std::to_string(d.offsets[i]) + " " + std::to_string(level));
    }
    return 0;
}

// ---- PWM writes -------------------------------------------------------------------

// pwm_apply: no period of 0, no duty cycle above the period.
int apply(std::size_t pwm, unsigned channel, const Channel& wanted, const std::string& what) {
    if (wanted.period_ns == 0 || wanted.duty_ns > wanted.period_ns) return fail(EINVAL);
    kernel().pwms[pwm].channels[channel].c = wanted;
    record("pwm " + pwmLabel(pwm) + " " + what);
    return 0;
}

long writeAttribute(Descriptor& d, const std::string& text) {
    Kernel& k = kernel();
    PwmState& pwm = k.pwms[d.chip];
    std::uint64_t value = 0;
    if (d.kind == Kind::Export || d.kind == Kind::Unexport) {
        if (!parseUnsigned(text, value) || value > UINT32_MAX) return fail(EINVAL);
        if (value >= pwm.desc.npwm) return fail(ENODEV);
        const unsigned channel = static_cast<unsigned>(value);  // below npwm
        ChannelState& ch = pwm.channels[channel];
        if (d.kind == Kind::Export) {
            if (ch.c.exported) return fail(EBUSY);
            ch.c = Channel{};
            ch.c.exported = true;
            if (k.attributeRefusals > 0) {
                k.refusalsLeft[{d.chip, channel}] = k.attributeRefusals;
            }
            record("pwm " + pwmLabel(d.chip) + " export");
        } else {
            if (!ch.c.exported) return fail(ENODEV);
            ch.c = Channel{};
            ++ch.generation;
            record("pwm " + pwmLabel(d.chip) + " unexport");
        }
        return static_cast<long>(text.size());
    }
    ChannelState& ch = pwm.channels[d.channel];
    if (!ch.c.exported || ch.generation != d.generation) return fail(ENODEV);
    Channel wanted = ch.c;
    std::string what;
    if (d.attribute == "period" || d.attribute == "duty_cycle") {
        if (!parseUnsigned(text, value)) return fail(EINVAL);
        (d.attribute == "period" ? wanted.period_ns : wanted.duty_ns) = value;
        what = (d.attribute == "period" ? "period " : "duty ") + std::to_string(value);
    } else if (d.attribute == "enable") {
        if (!parseUnsigned(text, value) || value > 1) return fail(EINVAL);
        wanted.enabled = value == 1;
        what = "enable " + std::to_string(value);
    } else {  // polarity: only "normal" is modelled
        std::string t = text;
        if (!t.empty() && t.back() == '\n') t.pop_back();
        if (t != "normal") return fail(EINVAL);
        what = "polarity normal";
    }
    if (apply(d.chip, d.channel, wanted, what) != 0) return -1;
    return static_cast<long>(text.size());
}

// ---- Paths ------------------------------------------------------------------------

bool writable(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY;
}
bool readable(int flags) {
    return (flags & O_ACCMODE) != O_WRONLY;
}

int openPwmPath(const std::string& path, int flags) {
    Kernel& k = kernel();
    const std::string rest = path.substr(std::strlen(PwmDirectory));
    const std::size_t slash = rest.find('/');
    const std::string chipName = rest.substr(0, slash);
    std::size_t pwm = k.pwms.size();
    for (std::size_t i = 0; i < k.pwms.size(); ++i) {
        if (k.pwms[i].desc.name == chipName) pwm = i;
    }
    if (pwm == k.pwms.size() || slash == std::string::npos) return fail(ENOENT);
    const std::string file = rest.substr(slash + 1);
    const PwmChip& desc = k.pwms[pwm].desc;
    Descriptor d = descriptor(Kind::Npwm, flags & O_ACCMODE);
    d.chip = pwm;
    // Modes as sysfs gives them: export and unexport 0200, the rest 0644
    // (of_node properties 0444). The process is not root.
    if (file == "export" || file == "unexport") {
        if (readable(flags)) return fail(EACCES);
        d.kind = file == "export" ? Kind::Export : Kind::Unexport;
        return addDescriptor(d);
    }
    if (file == "npwm" || file == "device/of_node/compatible" || file == "device/of_node/gpios") {
        if (file != "npwm" && desc.compatible.empty()) return fail(ENOENT);
        if (file == "device/of_node/gpios" && desc.gpio < 0) return fail(ENOENT);
        if (writable(flags)) return fail(EACCES);
        d.kind = file == "npwm"                   ? Kind::Npwm
                 : file == "device/of_node/gpios" ? Kind::Gpios
                                                  : Kind::Compatible;
        return addDescriptor(d);
    }
    // pwmK/ATTRIBUTE
    if (!startsWith(file, "pwm")) return fail(ENOENT);
    const std::size_t attrSlash = file.find('/');
    if (attrSlash == std::string::npos) return fail(ENOENT);
    std::uint64_t number = 0;
    if (!parseUnsigned(file.substr(3, attrSlash - 3), number) || number >= desc.npwm)
        return fail(ENOENT);
    const unsigned channel = static_cast<unsigned>(number);  // below npwm
    const std::string attribute = file.substr(attrSlash + 1);
    if (attribute != "period" && attribute != "duty_cycle" && attribute != "enable" &&
        attribute != "polarity")
        return fail(ENOENT);
    const ChannelState& ch = k.pwms[pwm].channels[channel];
    if (!ch.c.exported) return fail(ENOENT);
    auto refusal = k.refusalsLeft.find({pwm, channel});
    if (refusal != k.refusalsLeft.end() && refusal->second > 0) {
        --refusal->second;
        return fail(EACCES);
    }
    d.kind = Kind::Attribute;
    d.channel = channel;
    d.attribute = attribute;
    d.generation = ch.generation;
    return addDescriptor(d);
}

// /sys/bus/platform/devices/NAME/of_node/compatible, .../of_node/gpios and
// .../driver (a link to the bound driver's directory, opened as one).
int openPlatformPath(const std::string& path, int flags) {
    const std::string rest = path.substr(std::strlen(PlatformDirectory));
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return fail(ENOENT);
    const std::string name = rest.substr(0, slash);
    const std::string file = rest.substr(slash + 1);
    for (const PlatformDevice& dev : kernel().platformDevices) {
        if (dev.name != name) continue;
        if (writable(flags)) return fail(EACCES);
        Descriptor d = descriptor(Kind::Text, flags & O_ACCMODE);
        if (file == "driver") {
            if (!dev.bound) return fail(ENOENT);
        } else if (file == "of_node/compatible") {
            d.text = dev.compatible + std::string(1, '\0');
        } else if (file == "of_node/gpios" && dev.gpio >= 0) {
            d.text = bigEndianCells({0x2e, static_cast<std::uint32_t>(dev.gpio), 0});
        } else {
            return fail(ENOENT);
        }
        return addDescriptor(d);
    }
    return fail(ENOENT);
}

std::string contentOf(const Descriptor& d) {
    const Kernel& k = kernel();
    const PwmState& pwm = k.pwms[d.chip];
    switch (d.kind) {
        case Kind::Npwm:
            return std::to_string(pwm.desc.npwm) + "\n";
        case Kind::Compatible:
            return pwm.desc.compatible + std::string(1, '\0');
        case Kind::Gpios:
            // <phandle gpio flags>: the phandle of the header's controller.
            return bigEndianCells({0x2e, static_cast<std::uint32_t>(pwm.desc.gpio), 0});
        case Kind::Text:
            return d.text;
        case Kind::Attribute: {
            const Channel& c = pwm.channels[d.channel].c;
            if (d.attribute == "period") return std::to_string(c.period_ns) + "\n";
            if (d.attribute == "duty_cycle") return std::to_string(c.duty_ns) + "\n";
            if (d.attribute == "enable") return std::to_string(c.enabled ? 1 : 0) + "\n";
            return "normal\n";
        }
        default:
            return "";
    }
}

}  // namespace

// ---- Boards -------------------------------------------------------------------------

Board raspberryPi5() {
    return Board{
        {{"gpiochip0", "gpio-brcmstb@107d508500", 32},
         {"gpiochip1", "gpio-brcmstb@107d508520", 4},
         {"gpiochip2", "gpio-brcmstb@107d517c00", 17},
         {"gpiochip3", "gpio-brcmstb@107d517c20", 6},
         {"gpiochip4", "pinctrl-rp1", 54}},
        {{"pwmchip0", "raspberrypi,rp1-pwm", -1, 4},
         {"pwmchip2", "raspberrypi,pwm-pio-rp1", 27},
         {"pwmchip3", "raspberrypi,pwm-pio-rp1", 16},
         {"pwmchip4", "raspberrypi,pwm-pio-rp1", 17}},
        {{"1f00178000.pio", "raspberrypi,rp1-pio", -1, true},
         {"pwm_pio@27", "raspberrypi,pwm-pio-rp1", 27, true},
         {"pwm_pio@16", "raspberrypi,pwm-pio-rp1", 16, true},
         {"pwm_pio@17", "raspberrypi,pwm-pio-rp1", 17, true}},
    };
}

Board raspberryPi4() {
    return Board{
        {{"gpiochip0", "pinctrl-bcm2711", 58}, {"gpiochip1", "raspberrypi-exp-gpio", 8}},
        {{"pwmchip0", "pwm-gpio", 16}, {"pwmchip1", "pwm-gpio", 17}, {"pwmchip2", "pwm-gpio", 27}},
        {},
    };
}

Board raspberryPi3() {
    return Board{
        {{"gpiochip1", "raspberrypi-exp-gpio", 8}, {"gpiochip0", "pinctrl-bcm2835", 54}},
        {{"pwmchip1", "pwm-gpio", 17}, {"pwmchip0", "pwm-gpio", 16}, {"pwmchip2", "pwm-gpio", 27}},
        {},
    };
}

void install(const Board& board) {
    Kernel& k = kernel();
    std::FILE* log = k.log;
    k = Kernel{};
    k.log = log;
    for (const GpioChip& c : board.gpioChips) k.chips.push_back({c, std::vector<Line>(c.lines)});
    for (const PwmChip& p : board.pwmChips) {
        k.pwms.push_back({p, std::vector<ChannelState>(p.npwm)});
    }
    k.platformDevices = board.platformDevices;
}

void holdLine(const std::string& chip, unsigned offset, const std::string& consumer) {
    for (ChipState& c : kernel().chips) {
        if (c.desc.name != chip || offset >= c.lines.size()) continue;
        c.lines[offset].requested = true;
        c.lines[offset].consumer = consumer;
    }
}

void shareHostDirectory(const std::string& directory) {
    kernel().hostDirectory = directory;
}

void processDied() {
    Kernel& k = kernel();
    std::vector<int> open;
    for (const auto& [fd, d] : k.descriptors) open.push_back(fd);
    for (int fd : open) ksys::closeFile(fd);
}

void denyOpen(const std::string& path) {
    kernel().denied.insert(path);
}

void delayChannelAttributes(int refusals) {
    kernel().attributeRefusals = refusals;
}

void presetChannel(int gpio, std::uint64_t period_ns, std::uint64_t duty_ns, bool enabled) {
    const std::size_t pwm = pwmIndexOfGpio(gpio);
    if (pwm == kernel().pwms.size()) return;
    Channel& c = kernel().pwms[pwm].channels[0].c;
    c = Channel{true, period_ns, duty_ns, enabled};
}

Line line(const std::string& chip, unsigned offset) {
    for (const ChipState& c : kernel().chips) {
        if (c.desc.name == chip && offset < c.lines.size()) return c.lines[offset];
    }
    return Line{};
}

Channel channel(int gpio) {
    const std::size_t pwm = pwmIndexOfGpio(gpio);
    if (pwm == kernel().pwms.size()) return Channel{};
    return kernel().pwms[pwm].channels[0].c;
}

std::size_t openDescriptors() {
    return kernel().descriptors.size();
}

std::uint64_t now_us() {
    return kernel().now_ns / 1000;
}

const std::vector<Event>& events() {
    return kernel().events;
}

std::uint64_t setValuesCalls() {
    return kernel().setValuesCalls;
}

void logTo(std::FILE* file) {
    kernel().log = file;
}

}  // namespace kfake

// ---- The system calls ---------------------------------------------------------------

namespace ksys {

using kfake::Descriptor;
using kfake::descriptor;
using kfake::Kind;

int openFile(const char* path, int flags) {
    kfake::Kernel& k = kfake::kernel();
    const std::string p = path;
    if (k.denied.count(p) != 0) return kfake::fail(EACCES);
    if (kfake::underHostDirectory(p)) {
        // The device tree is read-only, as sysfs and procfs give it.
        if ((flags & O_ACCMODE) != O_RDONLY) return kfake::fail(EACCES);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        Descriptor d = descriptor(Kind::Host, O_RDONLY);
        d.hostFd = fd;
        return kfake::addDescriptor(d);
    }
    if (kfake::startsWith(p, kfake::DevDirectory)) {
        const std::string name = p.substr(std::strlen(kfake::DevDirectory));
        for (std::size_t i = 0; i < k.chips.size(); ++i) {
            if (k.chips[i].desc.name != name) continue;
            Descriptor d = descriptor(Kind::Chip, flags & O_ACCMODE);
            d.chip = i;
            return kfake::addDescriptor(d);
        }
        return kfake::fail(ENOENT);
    }
    if (kfake::startsWith(p, kfake::PwmDirectory)) return kfake::openPwmPath(p, flags);
    if (kfake::startsWith(p, kfake::PlatformDirectory)) return kfake::openPlatformPath(p, flags);
    return kfake::fail(ENOENT);
}

int closeFile(int fd) {
    kfake::Kernel& k = kfake::kernel();
    Descriptor* d = kfake::descriptorOf(fd);
    if (d == nullptr) return kfake::fail(EBADF);
    if (d->kind == Kind::Request) {
        std::string what = "release";
        for (unsigned offset : d->offsets) {
            // Raspberry Pi kernels keep a released output driven at its level.
            k.chips[d->chip].lines[offset].requested = false;
            k.chips[d->chip].lines[offset].consumer.clear();
            what += " " + std::to_string(offset);
        }
        kfake::record(what);
    }
    if (d->kind == Kind::Host) ::close(d->hostFd);
    k.descriptors.erase(fd);
    return 0;
}

int control(int fd, unsigned long request, void* argument) {
    Descriptor* d = kfake::descriptorOf(fd);
    if (d == nullptr) return kfake::fail(EBADF);
    if (argument == nullptr) return kfake::fail(EFAULT);
    if (d->kind == Kind::Chip) {
        const kfake::ChipState& chip = kfake::kernel().chips[d->chip];
        switch (request) {
            case GPIO_GET_CHIPINFO_IOCTL: {
                auto& info = *static_cast<gpiochip_info*>(argument);
                info = gpiochip_info{};
                std::snprintf(info.name, sizeof info.name, "%s", chip.desc.name.c_str());
                std::snprintf(info.label, sizeof info.label, "%s", chip.desc.label.c_str());
                info.lines = chip.desc.lines;
                return 0;
            }
            case GPIO_V2_GET_LINEINFO_IOCTL:
                return kfake::lineInfo(d->chip, *static_cast<gpio_v2_line_info*>(argument));
            case GPIO_V2_GET_LINE_IOCTL:
                return kfake::requestLines(d->chip, *static_cast<gpio_v2_line_request*>(argument));
            default:
                return kfake::fail(ENOTTY);
        }
    }
    if (d->kind == Kind::Request) {
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            return kfake::setValues(*d, *static_cast<gpio_v2_line_values*>(argument));
        }
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            auto& values = *static_cast<gpio_v2_line_values*>(argument);
            if (values.mask == 0) return kfake::fail(EINVAL);
            values.bits = 0;
            for (std::size_t i = 0; i < d->offsets.size(); ++i) {
                const kfake::Line& l = kfake::kernel().chips[d->chip].lines[d->offsets[i]];
                if ((values.mask >> i & 1u) != 0 && l.value != 0) values.bits |= 1ull << i;
            }
            return 0;
        }
    }
    return kfake::fail(ENOTTY);
}

long readFile(int fd, void* buffer, std::size_t bytes) {
    Descriptor* d = kfake::descriptorOf(fd);
    if (d == nullptr || !kfake::readable(d->accessMode)) return kfake::fail(EBADF);
    if (d->kind == Kind::Chip || d->kind == Kind::Request) return kfake::fail(EINVAL);
    if (d->kind == Kind::Host) return ::read(d->hostFd, buffer, bytes);
    if (d->kind == Kind::Attribute) {
        const auto& ch = kfake::kernel().pwms[d->chip].channels[d->channel];
        if (!ch.c.exported || ch.generation != d->generation) return kfake::fail(ENODEV);
    }
    const std::string content = kfake::contentOf(*d);
    if (d->readOffset >= content.size()) return 0;
    const std::size_t n = std::min(bytes, content.size() - d->readOffset);
    std::memcpy(buffer, content.data() + d->readOffset, n);
    d->readOffset += n;
    return static_cast<long>(n);
}

long writeFile(int fd, const void* buffer, std::size_t bytes) {
    Descriptor* d = kfake::descriptorOf(fd);
    if (d == nullptr || !kfake::writable(d->accessMode)) return kfake::fail(EBADF);
    if (d->kind == Kind::Chip || d->kind == Kind::Request) return kfake::fail(EINVAL);
    if (d->kind != Kind::Attribute && d->kind != Kind::Export && d->kind != Kind::Unexport)
        return kfake::fail(EIO);
    return kfake::writeAttribute(*d, std::string(static_cast<const char*>(buffer), bytes));
}

int forEachEntry(const char* directory,
                 void (*visit)(const char* name, bool directory, void* context), void* context) {
    const kfake::Kernel& k = kfake::kernel();
    const std::string dir = directory;
    if (kfake::underHostDirectory(dir)) {
        DIR* host = ::opendir(directory);
        if (host == nullptr) return -1;
        while (const dirent* entry = ::readdir(host)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            const bool isDirectory =
                ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            visit(entry->d_name, isDirectory, context);
        }
        ::closedir(host);
        return 0;
    }
    if (dir == "/dev") {
        // Other devices around the chips, as in a real /dev.
        for (const char* other : {"null", "gpiomem0", "tty0", "zero"}) visit(other, false, context);
        for (const auto& c : k.chips) visit(c.desc.name.c_str(), false, context);
        return 0;
    }
    if (dir == "/sys/class/pwm") {
        for (const auto& p : k.pwms) visit(p.desc.name.c_str(), true, context);
        return 0;
    }
    if (dir + "/" == kfake::PlatformDirectory) {
        for (const auto& d : k.platformDevices) visit(d.name.c_str(), true, context);
        return 0;
    }
    return kfake::fail(ENOENT);
}

}  // namespace ksys

// The seam's time on the fake kernel's clock: every reading advances it by
// 1 us and a pause by its length, as the simulator's virtual clock does, and
// each pause is recorded as the sleep the real backend would make.
namespace hw {

namespace {
constexpr std::uint64_t NanosPerMicro = 1000;
constexpr std::uint64_t NanosPerSecond = 1000000000;

void sleep_ns(std::uint64_t pause_ns) {
    kfake::record("sleep " + std::to_string(pause_ns));
    kfake::kernel().now_ns += pause_ns;
}
}  // namespace

void pause_us(std::uint32_t pause) {
    if (pause == 0) return;
    sleep_ns(std::uint64_t{pause} * NanosPerMicro);
}

void pause_s(std::uint32_t pause) {
    if (pause == 0) return;
    sleep_ns(std::uint64_t{pause} * NanosPerSecond);
}

// As the simulator's: a reading that costs no virtual time.
std::uint64_t passClock_us() {
    return kfake::kernel().now_ns / NanosPerMicro;
}

std::uint64_t moveClock_us() {
    kfake::Kernel& k = kfake::kernel();
    const std::uint64_t reading = k.now_ns / NanosPerMicro;
    k.now_ns += NanosPerMicro;
    return reading;
}

// As the simulator's virtual clock: real-time priority is neither refused
// nor taken (without the probe, entering and leaving it change nothing), and
// a wait for a slot takes no time (the loop's own clock readings advance the
// fake clock to the slot).
int setUpRealTime() {
    return 0;
}
void waitForSlot(std::uint64_t /*deadline_us*/) {}

// The shared loop, on the fake's clock: its readings advance the fake clock
// to each event's time.
PlayResult playWindow(const Window& window, PlayControl& control) {
    return host::playWindow(window, control);
}

}  // namespace hw
