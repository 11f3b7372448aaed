// Kernel backend of the hardware layer (binary `cablerig-kernel`): every
// Raspberry Pi model, no library, no root. Pins through the GPIO character
// device (uAPI v2), servos through the kernel's PWM class, SIGINT and the
// immediate stop's signals through sigaction. Every system call goes through kernel_sys.h.
// The pauses, the move clock and real-time priority are kernel_sys.cpp's,
// shared with the Pi backend. docs/raspberry-pi.md says how to set a Pi up
// for it.
//
// Pins. The pin controller's gpiochip is found by its label (pinctrl-rp1 on a
// Pi 5, pinctrl-bcm2711 on a Pi 4, pinctrl-bcm2835 on the older models), never
// by its number, which has changed between kernel releases. setUpPins requests
// every output line in one request, in the order start-up makes them outputs,
// all driven LOW; a line that anything else holds fails the request (EBUSY)
// and start-up with it, naming the holder gpiolib gives. gpiolib does not
// know of a peripheral the pin controller has muxed a pin to (the serial
// port on GPIO 14/15, SPI0, I2C): it hands such a pin over without a word,
// and the peripheral is dead until reboot. So before the request the device
// tree is read (peripheralHolders, kernel_device_tree.cpp): a pin of an enabled node's pinctrl-0
// groups with a function other than GPIO refuses start-up, naming the node
// and the config.txt line that frees the pin. makeOutput then has nothing
// left to do. writePin is one set-values ioctl on the request, the line's
// bit in the mask; writePins one for the whole list. Closing the request (release, or the end of
// the process) hands the lines back; Raspberry Pi kernels keep a released output at its last level,
// mainline makes it an input (docs/raspberry-pi.md).
//
// Servos. None of the servo GPIOs has hardware PWM on any model, so each gets
// a pwmchip of its own from a device-tree overlay: pwm-pio (Pi 5, timed by the
// RP1's PIO) or pwm-gpio (any model, timed by the kernel). Such a chip names
// its GPIO in its device-tree node: pwmchipN/device/of_node/gpios holds the
// GPIO specifier, big-endian 32-bit cells <controller-phandle gpio flags>, and
// compatible names the driver ("raspberrypi,pwm-pio-rp1", "pwm-gpio"; the
// pwm-gpio binding, Documentation/devicetree/bindings/pwm/pwm-gpio.yaml, gives
// it exactly one GPIO). Chip numbers follow probe order, so they are never
// used to choose. setUpServos exports channel 0 of each chip, sets the 20 ms
// period, a duty cycle of 0 and enables it; setServoWidth writes the duty
// cycle. The PWM class keeps a channel's state after the process has ended,
// so release, and any start-up failure, disables and unexports what this
// process exported.
#include "hardware/kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/config.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "hardware/host_stop.h"
#include "hardware/host_time.h"
#include "hardware/kernel_device_tree.h"
#include "hardware/kernel_files.h"
#include "hardware/kernel_sys.h"
#include "hardware/pin_numbers.h"

namespace {

using namespace kernelfiles;
using namespace kerneltree;

constexpr const char* GpioDeviceDirectory = "/dev";
constexpr const char* PwmClassDirectory = "/sys/class/pwm";
// The consumer name other programs (gpioinfo, pinctrl) show for the lines.
constexpr const char* ConsumerName = "cablerig";

// The gpiochip labels of the header's pin controller, by model family.
struct PinController {
    const char* label;
    bool hasPio;  // the RP1 of a Pi 5: pwm-pio is the better servo overlay
};
constexpr PinController PinControllers[] = {
    {"pinctrl-rp1", true},
    {"pinctrl-bcm2711", false},
    {"pinctrl-bcm2835", false},
};

// Drivers that make one pwmchip per GPIO, by their device-tree compatible.
struct PerGpioPwm {
    const char* compatible;
    const char* overlay;  // the dtoverlay that creates it
};
constexpr PerGpioPwm PerGpioPwms[] = {
    {"raspberrypi,pwm-pio-rp1", "pwm-pio"},
    {"pwm-gpio", "pwm-gpio"},
};

// A Pi 5 whose pwm-pio overlay is in config.txt but whose servos have no
// pwmchip: the platform bus (readable by anyone, unlike the kernel log or
// debugfs's devices_deferred) tells why. Each overlay line makes a platform
// device with the pwm-pio compatible; it binds only once the RP1's PIO device
// has, and that waits in deferred probe, with no driver link, when the RP1
// firmware that the bootloader EEPROM brings is too old to start.
constexpr const char* PlatformDeviceDirectory = "/sys/bus/platform/devices";
constexpr const char* RP1PioCompatible = "raspberrypi,rp1-pio";
constexpr const char* PwmPioCompatible = "raspberrypi,pwm-pio-rp1";

// The files a message points to, in a checkout and as the Debian package
// installs them.
constexpr const char* ServoOverlayFiles =
    "packaging/pi/servos-pwm-pio.txt, packaging/pi/servos-pwm-gpio.txt; from the Debian package "
    "in /usr/share/doc/cablerig-kernel/examples/";
constexpr const char* PwmUdevRule =
    "packaging/pi/60-cablerig-gpio.rules, which the Debian package installs in "
    "/lib/udev/rules.d/";

constexpr std::size_t NameBytes = 32;   // "gpiochip12", "pwmchip7"
constexpr std::size_t PathBytes = 128;  // "/sys/class/pwm/pwmchip7/pwm0/duty_cycle"
constexpr std::size_t MaxServos = 8;
constexpr std::size_t MaxChips = 64;  // gpiochips or pwmchips looked at
constexpr int NoIndex = -1;
constexpr std::uint64_t NanosPerMicro = 1000;
// The channel of a per-GPIO pwmchip: it has only one.
constexpr const char* Channel = "0";

struct Servo {
    int line = pinmap::NoPin;  // BCM GPIO
    int chip = -1;             // N of pwmchipN
    int duty = -1;             // duty_cycle, kept open: one write per width
    int enable = -1;
    bool exportedHere = false;
};

struct Backend {
    int request = -1;                         // the line request of every output
    int lineOfPin[pinmap::WiringPiPinCount];  // bit of each wiringPi pin in the request
    const PinController* controller = nullptr;
    Servo servos[MaxServos];
    std::size_t servoCount = 0;
};

Backend& backend() {
    static Backend b = [] {
        Backend init;
        for (int& line : init.lineOfPin) line = NoIndex;
        return init;
    }();
    return b;
}

// ---- Small file helpers ------------------------------------------------------------

// The numbers N of the entries "<prefix>N" of a directory, ascending.
struct Numbered {
    const char* prefix;
    int numbers[MaxChips];
    std::size_t count;
};

void collectNumbered(const char* name, bool /*directory*/, void* context) {
    Numbered& list = *static_cast<Numbered*>(context);
    const std::size_t prefixLength = std::strlen(list.prefix);
    if (std::strncmp(name, list.prefix, prefixLength) != 0) return;
    const char* digits = name + prefixLength;
    if (*digits == '\0' || list.count == MaxChips) return;
    int n = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || n > 100000) return;
        n = n * 10 + (*c - '0');
    }
    std::size_t i = list.count++;
    for (; i > 0 && list.numbers[i - 1] > n; --i) list.numbers[i] = list.numbers[i - 1];
    list.numbers[i] = n;
}

bool writeText(int fd, const char* text) {
    const std::size_t length = std::strlen(text);
    return ksys::writeFile(fd, text, length) == static_cast<long>(length);
}

// Opens, writes and closes one attribute; false with errno set on failure.
bool writeAttribute(const char* path, const char* text) {
    const int fd = ksys::openFile(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = writeText(fd, text);
    closeKeepingErrno(fd);
    return ok;
}

// Decimal text of n; returns the text.
const char* decimal(char (&text)[24], std::uint64_t n) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    return text;
}

// ---- Pins ---------------------------------------------------------------------------

// Opens the header's pin controller, found by its label; -1 after saying why.
int openPinController(char (&name)[NameBytes]) {
    Numbered chips{"gpiochip", {}, 0};
    if (ksys::forEachEntry(GpioDeviceDirectory, collectNumbered, &chips) != 0) {
        complain("cannot list %s: %s", GpioDeviceDirectory, std::strerror(errno));
        return -1;
    }
    int deniedError = 0;
    char denied[PathBytes] = "";
    for (std::size_t i = 0; i < chips.count; ++i) {
        char path[PathBytes];
        std::snprintf(path, sizeof path, "%s/gpiochip%d", GpioDeviceDirectory, chips.numbers[i]);
        const int fd = ksys::openFile(path, O_RDWR);
        if (fd < 0) {
            if (deniedError == 0) {
                deniedError = errno;
                std::snprintf(denied, sizeof denied, "%s", path);
            }
            continue;
        }
        gpiochip_info info{};
        if (ksys::control(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
            for (const PinController& c : PinControllers) {
                if (std::strncmp(info.label, c.label, sizeof info.label) != 0) continue;
                backend().controller = &c;
                std::snprintf(name, sizeof name, "gpiochip%d", chips.numbers[i]);
                return fd;
            }
        }
        ksys::closeFile(fd);
    }
    if (deniedError != 0) {
        complain(
            "cannot open %s: %s (the GPIO chips belong to group gpio: sudo usermod -aG gpio "
            "$USER, then log in again; docs/raspberry-pi.md)",
            denied, std::strerror(deniedError));
    }
    complain(
        "no GPIO chip labelled pinctrl-rp1 (Raspberry Pi 5), pinctrl-bcm2711 (Pi 4) or "
        "pinctrl-bcm2835 (older models) among the %zu in %s: this is not a Raspberry Pi, "
        "or not one this user may drive",
        chips.count, GpioDeviceDirectory);
    return -1;
}

// What to do about a line gpiolib reports in use, by its consumer: the name
// the holder gave when it requested the line ("" for some kernel drivers).
void describeConsumer(const char* consumer, char* text, std::size_t size) {
    if (consumer[0] == '\0') {
        std::snprintf(text, size,
                      "a kernel driver (no consumer name): remove the dtoverlay line that "
                      "gives it this pin from config.txt");
    } else if (std::strcmp(consumer, ConsumerName) == 0) {
        std::snprintf(text, size,
                      "\"%s\": another cablerig controller drives it; stop that one first",
                      consumer);
    } else {
        std::snprintf(text, size,
                      "\"%s\": stop the program or driver of that name (gpioinfo lists every "
                      "line's consumer)",
                      consumer);
    }
}

// After EBUSY: says which of the requested lines are taken, and by whom.
void reportTakenLines(int chip, const gpio_v2_line_request& request) {
    bool named = false;
    for (std::uint32_t i = 0; i < request.num_lines; ++i) {
        gpio_v2_line_info info{};
        info.offset = request.offsets[i];
        if (ksys::control(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) continue;
        if ((info.flags & GPIO_V2_LINE_FLAG_USED) == 0) continue;
        const int bcm = static_cast<int>(info.offset);
        char holder[160];
        describeConsumer(info.consumer, holder, sizeof holder);
        complain("GPIO %d (header pin %d, wiringPi %d) is in use by %s", bcm,
                 pinmap::headerPinOfBcm(bcm), pinmap::wiringPiOfBcm(bcm), holder);
        named = true;
    }
    if (!named) complain("a GPIO line of the pin map is in use by another program");
}

// ---- Servos -------------------------------------------------------------------------

struct PwmChip {
    int number;
    int gpio;
    const char* overlay;
};

struct PwmChips {
    PwmChip chips[MaxChips];
    std::size_t count;
};

// The driver of pwmchipN if it is a per-GPIO PWM, with its GPIO; false if not.
bool perGpioPwmOf(int number, PwmChip& chip) {
    char path[PathBytes];
    char compatible[256];
    std::snprintf(path, sizeof path, "%s/pwmchip%d/device/of_node/compatible", PwmClassDirectory,
                  number);
    const long length = readSmallFile(path, compatible, sizeof compatible - 1);
    if (length <= 0) return false;
    compatible[length] = '\0';
    const char* overlay = nullptr;
    // A NUL-separated list, most specific first.
    for (const char* c = compatible; c < compatible + length && overlay == nullptr;
         c += std::strlen(c) + 1) {
        for (const PerGpioPwm& p : PerGpioPwms) {
            if (std::strcmp(c, p.compatible) == 0) overlay = p.overlay;
        }
    }
    if (overlay == nullptr) return false;
    unsigned char gpios[64];
    std::snprintf(path, sizeof path, "%s/pwmchip%d/device/of_node/gpios", PwmClassDirectory,
                  number);
    const long bytes = readSmallFile(path, reinterpret_cast<char*>(gpios), sizeof gpios);
    // At least <phandle gpio>; the controllers of the header have two cells
    // after the phandle, the GPIO number first.
    if (bytes < static_cast<long>(2 * CellBytes)) return false;
    const std::uint32_t gpio = bigEndian32(gpios + CellBytes);
    if (gpio >= static_cast<std::uint32_t>(pinmap::HeaderGpioCount)) return false;
    chip = PwmChip{number, static_cast<int>(gpio), overlay};
    return true;
}

void findPerGpioPwms(PwmChips& found) {
    found.count = 0;
    Numbered numbers{"pwmchip", {}, 0};
    // No PWM class directory: no PWM chips at all, which the servo check reports.
    if (ksys::forEachEntry(PwmClassDirectory, collectNumbered, &numbers) != 0) return;
    for (std::size_t i = 0; i < numbers.count; ++i) {
        PwmChip chip{};
        if (perGpioPwmOf(numbers.numbers[i], chip)) found.chips[found.count++] = chip;
    }
}

// Whether the NUL-separated compatible list at path holds wanted.
bool compatibleHolds(const char* path, const char* wanted) {
    char compatible[256];
    const long length = readSmallFile(path, compatible, sizeof compatible - 1);
    if (length <= 0) return false;
    compatible[length] = '\0';
    for (const char* c = compatible; c < compatible + length; c += std::strlen(c) + 1) {
        if (std::strcmp(c, wanted) == 0) return true;
    }
    return false;
}

// What the platform bus shows of the RP1's PIO and of the pwm-pio device of
// one servo's GPIO.
struct PioDevices {
    int gpio;
    bool pwmPio = false, pwmPioBound = false;
    bool pio = false, pioBound = false;
};

void notePioDevice(const char* name, bool /*directory*/, void* context) {
    PioDevices& seen = *static_cast<PioDevices*>(context);
    char path[PathBytes];
    std::snprintf(path, sizeof path, "%s/%s/driver", PlatformDeviceDirectory, name);
    const int driver = ksys::openFile(path, O_RDONLY | O_DIRECTORY);
    const bool bound = driver >= 0;
    if (bound) ksys::closeFile(driver);
    std::snprintf(path, sizeof path, "%s/%s/of_node/compatible", PlatformDeviceDirectory, name);
    if (compatibleHolds(path, RP1PioCompatible)) {
        seen.pio = true;
        seen.pioBound = seen.pioBound || bound;
        return;
    }
    if (!compatibleHolds(path, PwmPioCompatible)) return;
    unsigned char gpios[64];
    std::snprintf(path, sizeof path, "%s/%s/of_node/gpios", PlatformDeviceDirectory, name);
    if (readSmallFile(path, reinterpret_cast<char*>(gpios), sizeof gpios) <
        static_cast<long>(2 * CellBytes))
        return;
    if (bigEndian32(gpios + CellBytes) != static_cast<std::uint32_t>(seen.gpio)) return;
    seen.pwmPio = true;
    seen.pwmPioBound = seen.pwmPioBound || bound;
}

// A servo GPIO without a pwmchip on a Pi 5: why, in the owner's terms.
void complainNoPwmPio(int gpio) {
    PioDevices seen{gpio};
    ksys::forEachEntry(PlatformDeviceDirectory, notePioDevice, &seen);
    const int pin = pinmap::headerPinOfBcm(gpio);
    if (seen.pwmPio && !seen.pwmPioBound && seen.pio && !seen.pioBound) {
        complain(
            "no PWM chip drives GPIO %d (header pin %d, a servo): its dtoverlay=pwm-pio line "
            "is there, but the RP1's PIO waits in deferred probe: its firmware did not "
            "start, as with a bootloader EEPROM too old for pwm-pio (the kernel log says "
            "'rp1-firmware: probe ... failed'). Run sudo rpi-eeprom-update -a and reboot",
            gpio, pin);
    } else if (seen.pwmPio && !seen.pwmPioBound) {
        complain(
            "no PWM chip drives GPIO %d (header pin %d, a servo): its dtoverlay=pwm-pio line "
            "is there, but no driver took its device%s (the kernel log says why: dmesg | "
            "grep -i pio); sudo apt full-upgrade brings a kernel with the driver",
            gpio, pin, seen.pio ? "" : ", and this kernel shows no RP1 PIO device");
    } else {
        complain(
            "no PWM chip drives GPIO %d (header pin %d, a servo): add the line "
            "dtoverlay=pwm-pio,gpio=%d to /boot/firmware/config.txt and reboot (%s)",
            gpio, pin, gpio, ServoOverlayFiles);
    }
}

// Opens an attribute of a freshly exported channel. udev gives the channel's
// attributes to group gpio only a moment after the export, so until then
// they are missing or refuse this user: wait for them, for a bounded time.
int openChannelAttribute(const char* path) {
    for (std::uint64_t waited_us = 0;; waited_us += PwmAttributePoll_us) {
        const int fd = ksys::openFile(path, O_WRONLY);
        if (fd >= 0) return fd;
        const int error = errno;
        if ((error != EACCES && error != ENOENT) || waited_us >= PwmAttributeWait_us) {
            errno = error;
            return -1;
        }
        hw::pause_us(PwmAttributePoll_us);
    }
}

void channelPath(char (&path)[PathBytes], const Servo& s, const char* attribute) {
    std::snprintf(path, sizeof path, "%s/pwmchip%d/pwm%s/%s", PwmClassDirectory, s.chip, Channel,
                  attribute);
}

// Disables the channel and unexports it if this process exported it.
void releaseServo(Servo& s) {
    if (s.enable >= 0) {
        writeText(s.enable, "0");
        ksys::closeFile(s.enable);
    }
    if (s.duty >= 0) ksys::closeFile(s.duty);
    if (s.exportedHere) {
        char path[PathBytes];
        std::snprintf(path, sizeof path, "%s/pwmchip%d/unexport", PwmClassDirectory, s.chip);
        writeAttribute(path, Channel);
    }
    s = Servo{};
}

bool setUpServo(Servo& s) {
    char path[PathBytes];
    std::snprintf(path, sizeof path, "%s/pwmchip%d/export", PwmClassDirectory, s.chip);
    if (writeAttribute(path, Channel)) {
        s.exportedHere = true;
    } else if (errno != EBUSY) {  // EBUSY: still exported, by a run that ended without release
        complain(
            "cannot export the PWM channel of GPIO %d: %s: %s (the PWM class must belong to "
            "group gpio: udev rule %s, docs/raspberry-pi.md)",
            s.line, path, std::strerror(errno), PwmUdevRule);
        return false;
    }
    char text[24];
    channelPath(path, s, "period");
    const int period = openChannelAttribute(path);
    bool ok = period >= 0;
    if (ok) {
        const char* period_ns = decimal(text, std::uint64_t{ServoPeriod_us} * NanosPerMicro);
        ok = writeText(period, period_ns);
        if (!ok && errno == EINVAL) {
            // A channel left with a duty cycle longer than the new period:
            // the kernel takes no period shorter than the duty cycle.
            char duty[PathBytes];
            channelPath(duty, s, "duty_cycle");
            ok = writeAttribute(duty, "0") && writeText(period, period_ns);
        }
        ksys::closeFile(period);
    }
    if (ok) {
        channelPath(path, s, "duty_cycle");
        s.duty = openChannelAttribute(path);
        ok = s.duty >= 0 && writeText(s.duty, "0");
    }
    if (ok) {
        channelPath(path, s, "enable");
        s.enable = openChannelAttribute(path);
        ok = s.enable >= 0 && writeText(s.enable, "1");
    }
    if (!ok) {
        complain("cannot set up the PWM channel of GPIO %d: %s: %s (group gpio and udev rule %s)",
                 s.line, path, std::strerror(errno), PwmUdevRule);
    }
    return ok;
}

Servo* servoOf(int line) {
    Backend& b = backend();
    for (std::size_t i = 0; i < b.servoCount; ++i) {
        if (b.servos[i].line == line) return &b.servos[i];
    }
    return nullptr;
}

void releaseServos() {
    Backend& b = backend();
    for (std::size_t i = 0; i < b.servoCount; ++i) releaseServo(b.servos[i]);
    b.servoCount = 0;
}

void releasePins() {
    Backend& b = backend();
    if (b.request >= 0) ksys::closeFile(b.request);
    b.request = -1;
    for (int& line : b.lineOfPin) line = NoIndex;
}

}  // namespace

namespace hw {

bool setUpPins(const int* outputs, std::size_t count) {
    host::minimiseTimerSlack();
    releasePins();
    Backend& b = backend();
    if (count == 0 || count > GPIO_V2_LINES_MAX) {
        complain("%zu output pins: one request takes 1 to %d", count, GPIO_V2_LINES_MAX);
        return false;
    }
    gpio_v2_line_request request{};
    int lineOfPin[pinmap::WiringPiPinCount];
    for (int& line : lineOfPin) line = NoIndex;
    for (std::size_t i = 0; i < count; ++i) {
        const int bcm = pinmap::bcmOfWiringPi(outputs[i]);
        if (bcm == pinmap::NoPin || lineOfPin[outputs[i]] != NoIndex) {
            complain("wiringPi pin %d: no GPIO on the header, or listed twice", outputs[i]);
            return false;
        }
        lineOfPin[outputs[i]] = static_cast<int>(i);
        request.offsets[i] = static_cast<std::uint32_t>(bcm);
    }
    request.num_lines = static_cast<std::uint32_t>(count);
    std::snprintf(request.consumer, sizeof request.consumer, "%s", ConsumerName);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // Every line starts LOW but the run-state pin of a rig whose drivers
    // enable on LOW, which starts HIGH: it keeps the stepper drivers disabled
    // until start-up drives it to its active level.
    std::uint64_t startLevels = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (outputs[i] == rig().runStatePin && !rig().runStateActiveHigh) startLevels |= 1ull << i;
    }
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = startLevels;
    request.config.attrs[0].mask = count == 64 ? ~0ull : (1ull << count) - 1;

    char name[NameBytes];
    const int chip = openPinController(name);
    if (chip < 0) return false;
    std::uint64_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) wanted |= pinBit(request.offsets[i]);
    if (peripheralHolders(wanted, refusePeripheralPins, nullptr) != 0) {
        ksys::closeFile(chip);
        return false;
    }
    if (ksys::control(chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        const int error = errno;
        if (error == EBUSY) {
            reportTakenLines(chip, request);
        } else {
            complain("cannot request the output lines on /dev/%s (%s): %s", name,
                     b.controller->label, std::strerror(error));
        }
        ksys::closeFile(chip);
        return false;
    }
    ksys::closeFile(chip);
    b.request = request.fd;
    std::memcpy(b.lineOfPin, lineOfPin, sizeof lineOfPin);
    return true;
}

bool setUpServos(const int* lines, std::size_t count) {
    releaseServos();
    Backend& b = backend();
    if (count > MaxServos) {
        complain("%zu servos: at most %zu", count, MaxServos);
        return false;
    }
    PwmChips found{};
    findPerGpioPwms(found);
    // pwm-pio only exists on the Pi 5; pwm-gpio everywhere.
    const char* overlay = b.controller != nullptr && b.controller->hasPio ? "pwm-pio" : "pwm-gpio";
    bool complete = true;
    for (std::size_t i = 0; i < count; ++i) {
        const PwmChip* chip = nullptr;
        bool twice = false;
        for (std::size_t c = 0; c < found.count; ++c) {
            if (found.chips[c].gpio != lines[i]) continue;
            if (chip != nullptr) {
                complain(
                    "GPIO %d has two PWM chips, pwmchip%d (%s) and pwmchip%d (%s): keep one "
                    "dtoverlay line for it in config.txt",
                    lines[i], chip->number, chip->overlay, found.chips[c].number,
                    found.chips[c].overlay);
                twice = true;
            }
            chip = &found.chips[c];
        }
        if (chip == nullptr && b.controller != nullptr && b.controller->hasPio) {
            complainNoPwmPio(lines[i]);
        } else if (chip == nullptr) {
            complain(
                "no PWM chip drives GPIO %d (header pin %d, a servo): add the line "
                "dtoverlay=%s,gpio=%d to /boot/firmware/config.txt and reboot (%s)",
                lines[i], pinmap::headerPinOfBcm(lines[i]), overlay, lines[i], ServoOverlayFiles);
        }
        if (chip == nullptr || twice) {
            complete = false;
            continue;
        }
        Servo& s = b.servos[b.servoCount++];
        s.line = lines[i];
        s.chip = chip->number;
    }
    if (complete) {
        for (std::size_t i = 0; i < b.servoCount && complete; ++i) {
            complete = setUpServo(b.servos[i]);
        }
    }
    if (!complete) releaseServos();
    return complete;
}

// Its own words, not the library build's: no wiringPiSetup or
// gpioInitialise runs here, and standard error has already said what is
// missing.
SetUpFailure pinSetUpFailure() {
    return {"Could not set up the GPIO lines!", "the GPIO lines could not be set up"};
}

SetUpFailure servoSetUpFailure() {
    return {"Could not set up the servo PWM channels!",
            "the servo PWM channels could not be set up"};
}

void hookStop(void (*onInterrupt)(int)) {
    host::hookInterruptBySigaction(onInterrupt);
}

void hookImmediateStop() {
    host::hookImmediateStopBySigaction();
}

void waitWhileHeld() {
    host::waitWhileHeld();
}

int immediateStopSignal() {
    return host::immediateStopSignal();
}

// setUpPins made every line an output already.
void makeOutput(int /*pin*/) {}

void writePin(int pin, int level) {
    const Backend& b = backend();
    if (pin < 0 || pin >= pinmap::WiringPiPinCount || b.lineOfPin[pin] == NoIndex) return;
    gpio_v2_line_values values{};
    values.mask = 1ull << b.lineOfPin[pin];
    values.bits = level != Low ? values.mask : 0;
    ksys::control(b.request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

// Every line of the list in one set-values request: the mask selects them,
// the bits give their levels. Pins that are no outputs are left out, as
// writePin leaves them; a list of none makes no call.
void writePins(const PinLevel* writes, std::size_t count) {
    const Backend& b = backend();
    gpio_v2_line_values values{};
    for (std::size_t i = 0; i < count; ++i) {
        const int pin = writes[i].pin;
        if (pin < 0 || pin >= pinmap::WiringPiPinCount || b.lineOfPin[pin] == NoIndex) continue;
        const std::uint64_t bit = 1ull << b.lineOfPin[pin];
        values.mask |= bit;
        if (writes[i].level != Low) values.bits |= bit;
    }
    if (values.mask != 0) ksys::control(b.request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

// Like pigpio: 0 stops the pulses, a width outside the servo range is refused
// and the previous pulse stays.
void setServoWidth(int line, std::int32_t width_us) {
    const Servo* s = servoOf(line);
    if (s == nullptr || s->duty < 0) return;
    if (width_us != 0 && (width_us < ServoWidthMin_us || width_us > ServoWidthMax_us)) return;
    char text[24];
    writeText(s->duty, decimal(text, static_cast<std::uint64_t>(width_us) * NanosPerMicro));
}

void release() {
    releaseServos();
    releasePins();
}

void flushOnIdle() {}

bool keepsStateFile() {
    return true;
}

}  // namespace hw

// ---- Making the outputs safe ---------------------------------------------------------
// Each pin is requested alone, as an output at 0, and released at once: a
// line something else holds is reported and the others are still made LOW.
// A pin the device tree gives to a peripheral is left alone (a request would
// take it from the peripheral). Each servo line's PWM channel is disabled
// and unexported, whoever exported it.

namespace {

constexpr const char* SafeConsumerName = "cablerig-safe";
constexpr std::size_t HolderBytes = 200;
char peripheralOf[64][HolderBytes];

// A later pin state takes nothing now: the pin is made safe as any other.
void notePeripheralPins(const char* root, const char* node, const char* laterState,
                        std::uint64_t pins, void*) {
    if (laterState != nullptr) return;
    char holder[HolderBytes];
    describeNode(root, node, holder, sizeof holder);
    for (std::uint32_t gpio = 0; gpio < 64; ++gpio) {
        if ((pins & pinBit(gpio)) != 0)
            std::snprintf(peripheralOf[gpio], HolderBytes, "%s", holder);
    }
}

__attribute__((format(printf, 3, 4))) void step(hw::SafeStep& s, bool safe, const char* format,
                                                ...) {
    s.safe = safe;
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.what, sizeof s.what, format, args);
    va_end(args);
}

void makePinSafe(int chip, const char* chipName, int pin, int level, std::uint64_t peripheralPins,
                 hw::SafeStep& s) {
    const char* levelName = level == hw::Low ? "LOW" : "HIGH (its off level)";
    const int bcm = pinmap::bcmOfWiringPi(pin);
    if (bcm == pinmap::NoPin) {
        step(s, false, "wiringPi pin %d: no GPIO on the header", pin);
        return;
    }
    char where[64];
    std::snprintf(where, sizeof where, "GPIO %d (header pin %d, wiringPi %d)", bcm,
                  pinmap::headerPinOfBcm(bcm), pin);
    if (chip < 0) {
        step(s, false, "%s: not driven %s: no pin controller to drive it (said above)", where,
             levelName);
        return;
    }
    if ((peripheralPins & pinBit(static_cast<std::uint32_t>(bcm))) != 0) {
        step(s, false, "%s: left alone: it belongs to %s (device tree), which drives it", where,
             peripheralOf[bcm]);
        return;
    }
    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<std::uint32_t>(bcm);
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "%s", SafeConsumerName);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = level == hw::Low ? 0 : 1;
    request.config.attrs[0].mask = 1;
    if (ksys::control(chip, GPIO_V2_GET_LINE_IOCTL, &request) == 0) {
        ksys::closeFile(request.fd);
        step(s, true, "%s: %s", where, levelName);
        return;
    }
    const int error = errno;
    if (error == EBUSY) {
        gpio_v2_line_info info{};
        info.offset = static_cast<std::uint32_t>(bcm);
        char holder[160] = "another consumer";
        if (ksys::control(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0) {
            describeConsumer(info.consumer, holder, sizeof holder);
        }
        step(s, false, "%s: not driven %s: in use by %s", where, levelName, holder);
        return;
    }
    step(s, false, "%s: not driven %s: request on /dev/%s failed: %s", where, levelName, chipName,
         std::strerror(error));
}

// Disables and unexports channel 0 of one per-GPIO PWM chip.
void stopChannel(const PwmChip& chip, int line, hw::SafeStep& s) {
    char path[PathBytes];
    std::snprintf(path, sizeof path, "%s/pwmchip%d/pwm%s/enable", PwmClassDirectory, chip.number,
                  Channel);
    const int enable = ksys::openFile(path, O_WRONLY);
    if (enable < 0 && errno == ENOENT) {
        step(s, true, "servo GPIO %d: pwmchip%d (%s) has no channel exported: no pulses", line,
             chip.number, chip.overlay);
        return;
    }
    if (enable < 0 || !writeText(enable, "0")) {
        const int error = errno;
        if (enable >= 0) ksys::closeFile(enable);
        step(s, false, "servo GPIO %d: pulses NOT stopped: %s: %s (group gpio and udev rule %s)",
             line, path, std::strerror(error), PwmUdevRule);
        return;
    }
    ksys::closeFile(enable);
    std::snprintf(path, sizeof path, "%s/pwmchip%d/unexport", PwmClassDirectory, chip.number);
    if (!writeAttribute(path, Channel)) {
        step(s, false, "servo GPIO %d: pwmchip%d/pwm%s disabled, but not unexported: %s: %s", line,
             chip.number, Channel, path, std::strerror(errno));
        return;
    }
    step(s, true, "servo GPIO %d: pwmchip%d/pwm%s (%s) disabled and unexported", line, chip.number,
         Channel, chip.overlay);
}

}  // namespace

namespace hw {

const char* backendName() {
    return "kernel";
}

std::size_t makeOutputsSafe(const int* outputs, const int* levels, std::size_t count,
                            const int* servoLines, std::size_t servoCount, SafeStep* steps) {
    std::size_t n = 0;
    char chipName[NameBytes] = "";
    const int chip = openPinController(chipName);
    std::uint64_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int bcm = pinmap::bcmOfWiringPi(outputs[i]);
        if (bcm != pinmap::NoPin) wanted |= pinBit(static_cast<std::uint32_t>(bcm));
    }
    const std::uint64_t peripheralPins =
        chip < 0 ? 0 : peripheralHolders(wanted, notePeripheralPins, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        makePinSafe(chip, chipName, outputs[i], levels[i], peripheralPins, steps[n++]);
    }
    if (chip >= 0) ksys::closeFile(chip);

    PwmChips found{};
    findPerGpioPwms(found);
    for (std::size_t i = 0; i < servoCount; ++i) {
        SafeStep& s = steps[n++];
        const PwmChip* first = nullptr;
        for (std::size_t c = 0; c < found.count; ++c) {
            if (found.chips[c].gpio != servoLines[i]) continue;
            // Two chips on one line (both overlay files appended): each is
            // stopped, the report is the worse of the two.
            SafeStep one{};
            stopChannel(found.chips[c], servoLines[i], one);
            if (first == nullptr || !one.safe) s = one;
            first = &found.chips[c];
        }
        if (first == nullptr) {
            step(s, true, "servo GPIO %d: no PWM chip drives it: no pulses from the kernel",
                 servoLines[i]);
        }
    }
    return n;
}

}  // namespace hw
