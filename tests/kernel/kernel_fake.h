// A fake Linux kernel for the kernel backend (hardware/kernel.cpp): it
// implements hardware/kernel_sys.h with an in-memory model of the GPIO
// character devices in /dev and of the PWM class in /sys/class/pwm, and a
// virtual clock. It is as strict as the kernel where the backend could go
// wrong, and answers with the kernel's errno:
//
//   GPIO   chips are told apart only by the label GPIO_GET_CHIPINFO_IOCTL
//          gives; a request for a line that is already requested, by anyone
//          or twice in one request, fails with EBUSY; an offset past the
//          chip, no lines or more than 64, unknown or contradictory flags, and
//          non-zero padding fail with EINVAL; setting values needs a mask
//          (EINVAL) over output lines (EPERM); closing the request frees its
//          lines and, as Raspberry Pi kernels do, leaves their levels.
//   PWM    a channel's attributes exist only while it is exported (ENOENT);
//          export of an exported channel fails with EBUSY, of a channel past
//          npwm with ENODEV, unexport of one not exported with ENODEV; every
//          write that leaves period at 0 or duty_cycle above period fails with
//          EINVAL; a descriptor of an unexported channel gives ENODEV; export
//          and unexport are write-only, everything else a process may write
//          only if it was opened for writing (EBADF).
//   Device tree  none, unless a test shares a host directory as one
//          (shareHostDirectory).
//   Clock  each reading of the monotonic clock advances it by 1 us and each
//          sleep by its length, as the simulator's virtual clock does, so the
//          two backends run the same controller to the same microsecond.
//
// Everything the backend did is kept as events ("set 19 1", "pwm 16 duty
// 1500000", "sleep 500000"), stamped with the virtual time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kfake {

struct GpioChip {
    std::string name;  // "gpiochip0": the device /dev/gpiochip0
    std::string label;
    unsigned lines;
};

struct PwmChip {
    std::string name;        // "pwmchip2": /sys/class/pwm/pwmchip2
    std::string compatible;  // of its device-tree node, "" for none
    int gpio;                // the GPIO its node names, -1 for no gpios property
    unsigned npwm = 1;
};

// A device-tree platform device, /sys/bus/platform/devices/NAME: its
// node's compatible and GPIO (of_node/compatible, of_node/gpios, readable by
// anyone) and whether a driver is bound to it (the driver link; a device in
// deferred probe has none).
struct PlatformDevice {
    std::string name;  // "1f00178000.pio", "pwm_pio@16"
    std::string compatible;
    int gpio;  // -1 for no gpios property
    bool bound;
};

struct Board {
    std::vector<GpioChip> gpioChips;  // in the order /dev lists them
    std::vector<PwmChip> pwmChips;
    // Only those the backend may look at.
    std::vector<PlatformDevice> platformDevices;
};

// Raspberry Pi 5: the RP1's pin controller as gpiochip4 (kernels before
// 6.6.45 numbered it so) after the SoC's own chips, the RP1's hardware PWM
// (no GPIO in its node), and one pwm-pio chip each for GPIO 16, 17 and 27,
// their platform devices bound, as is the RP1's PIO.
Board raspberryPi5();
// Raspberry Pi 4 (pinctrl-bcm2711, the firmware's expander chip) and older
// models (pinctrl-bcm2835), each with one pwm-gpio chip per servo GPIO.
Board raspberryPi4();
Board raspberryPi3();

// Replaces the whole kernel: no descriptor open, nothing requested, nothing
// exported, the clock at 0, no events.
void install(const Board& board);

// ---- Conditions of the machine -------------------------------------------------------

// Another consumer holds a line (a kernel driver: consumer "" or its name).
void holdLine(const std::string& chip, unsigned offset, const std::string& consumer);
// Paths under this directory of the host (a device tree written by a test)
// are read from the host's file system, read-only, as procfs and sysfs give
// the device tree; nothing else of the host is visible. Until the next
// install.
void shareHostDirectory(const std::string& directory);
// The process ends without closing anything (kill -9, a crash): the kernel
// closes its descriptors. Released lines keep their levels (as Raspberry Pi
// kernels do), PWM channels stay as they were.
void processDied();
// open of this path fails with EACCES (a file the user's groups do not reach).
void denyOpen(const std::string& path);
// After each export, the channel's attributes refuse this many opens with
// EACCES before udev has given them to group gpio.
void delayChannelAttributes(int refusals);
// A channel exported and set before the process starts (a run that ended
// without release).
void presetChannel(int gpio, std::uint64_t period_ns, std::uint64_t duty_ns, bool enabled);

// ---- What the kernel holds now ------------------------------------------------------

struct Line {
    bool requested = false;
    bool output = false;
    int value = 0;
    std::string consumer;
};
Line line(const std::string& chip, unsigned offset);

struct Channel {
    bool exported = false;
    std::uint64_t period_ns = 0;
    std::uint64_t duty_ns = 0;
    bool enabled = false;
};
// Channel 0 of the PWM chip that drives this GPIO.
Channel channel(int gpio);

std::size_t openDescriptors();
std::uint64_t now_us();

struct Event {
    std::uint64_t t_us;
    std::string what;
};
// request CHIP OFFSET...      a line request, offsets in request order
// set OFFSET LEVEL            one line written (one event per line of a mask)
// release OFFSET...           a line request closed
// pwm GPIO export | unexport  | period NS | duty NS | enable 0|1
// sleep NS
const std::vector<Event>& events();
// GPIO_V2_LINE_SET_VALUES_IOCTL calls since install, failed ones included.
std::uint64_t setValuesCalls();
// Also writes each event as it happens, "T WHAT" a line (flushed per line).
void logTo(std::FILE* file);

}  // namespace kfake
