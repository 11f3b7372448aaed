// The fake kernel refuses what the kernel refuses, with the kernel's errno:
// the backend's tests prove only as much as the fake is strict.
#include "kernel/kernel_fake.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cstring>
#include <string>

#include "hardware/kernel_sys.h"

namespace {

// Opens the chip for reading and writing and hands the descriptor to the caller, who must close
// it. A board has to be installed first, as install drops every open descriptor.
int openChip() {
    return ksys::openFile("/dev/gpiochip0", O_RDWR);
}

// A request of these lines as outputs (flags as given); the errno, 0 on success.
int requestLines(int chip, std::initializer_list<unsigned> offsets, int& fd,
                 std::uint64_t flags = GPIO_V2_LINE_FLAG_OUTPUT) {
    // Zeroing matters twice: num_lines starts at 0 and doubles as the write index, and padding
    // that isn't zero would be refused with EINVAL. For {16, 16} both offsets[0] and offsets[1]
    // become 16 and num_lines ends at 2. Nothing here bounds the index, so callers must pass at
    // most 64 offsets.
    gpio_v2_line_request r{};
    for (unsigned o : offsets) r.offsets[r.num_lines++] = o;
    r.config.flags = flags;
    std::snprintf(r.consumer, sizeof r.consumer, "test");
    // Cleared so that a value left by an earlier failing call can't be taken for this one's.
    errno = 0;
    const int result = ksys::control(chip, GPIO_V2_GET_LINE_IOCTL, &r);
    // Copied on failure too, so fd means something only when the result is 0.
    fd = r.fd;
    return result == 0 ? 0 : errno;
}

int write(const std::string& path, const std::string& text) {
    const int fd = ksys::openFile(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    const long n = ksys::writeFile(fd, text.data(), text.size());
    // The error is taken before closeFile, which may change errno.
    const int error = n == static_cast<long>(text.size()) ? 0 : errno;
    ksys::closeFile(fd);
    return error;
}

const std::string Chip = "/sys/class/pwm/pwmchip0/";  // GPIO 16 on the Pi 4 board

TEST(KernelFake, GpioRequestsAreRefusedAsByTheKernel) {
    kfake::install(kfake::raspberryPi4());
    const int chip = openChip();
    ASSERT_GE(chip, 0);
    int first = -1;
    int fd = -1;
    EXPECT_EQ(requestLines(chip, {14, 15}, first), 0);
    EXPECT_EQ(requestLines(chip, {15}, fd), EBUSY);      // held by the first request
    EXPECT_EQ(requestLines(chip, {16, 16}, fd), EBUSY);  // twice in one request
    EXPECT_EQ(requestLines(chip, {58}, fd), EINVAL);     // past the chip's 58 lines
    EXPECT_EQ(requestLines(chip, {}, fd), EINVAL);       // no lines
    EXPECT_EQ(requestLines(chip, {17}, fd, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_INPUT),
              EINVAL);
    // The kernel reports this flag in a line's info; a request may not set it.
    EXPECT_EQ(requestLines(chip, {17}, fd, GPIO_V2_LINE_FLAG_USED), EINVAL);
    EXPECT_FALSE(kfake::line("gpiochip0", 16).requested);  // a failed request holds nothing

    gpio_v2_line_values values{};
    values.mask = 0;
    EXPECT_EQ(ksys::control(first, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);
    EXPECT_EQ(errno, EINVAL);
    // Bits count positions in the request, not GPIO offsets: bit 1 is the second line of {14, 15},
    // so GPIO 15 goes to 1.
    values.mask = 0b10;
    values.bits = 0b10;
    EXPECT_EQ(ksys::control(first, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), 0);
    EXPECT_EQ(ksys::control(chip, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);  // not a request
    EXPECT_EQ(errno, ENOTTY);

    ksys::closeFile(first);  // frees the lines, keeps their levels
    EXPECT_EQ(kfake::line("gpiochip0", 15).value, 1);
    EXPECT_EQ(requestLines(chip, {15}, fd), 0);
    ksys::closeFile(fd);
    ksys::closeFile(chip);
    EXPECT_EQ(ksys::closeFile(chip), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(KernelFake, ChipsAreKnownOnlyByTheirLabel) {
    kfake::install(kfake::raspberryPi5());
    EXPECT_EQ(ksys::openFile("/dev/gpiochip5", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    const int fd = ksys::openFile("/dev/gpiochip4", O_RDWR);
    gpiochip_info info{};
    ASSERT_EQ(ksys::control(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
    EXPECT_STREQ(info.label, "pinctrl-rp1");
    EXPECT_EQ(info.lines, 54u);
    ksys::closeFile(fd);
}

TEST(KernelFake, PwmChannelsFollowTheClassRules) {
    struct Step {
        const char* file;
        const char* text;
        int error;
    };
    // The order matters: each step runs on the state the earlier ones left, and a refused write
    // must change nothing. After 20000001 is refused the period is still 20000000, so a duty of
    // 1500000 fits, and that duty is why a period of 1000000 is then refused.
    const Step steps[] = {
        {"pwm0/duty_cycle", "0", ENOENT},  // not exported yet
        {"export", "1", ENODEV},           // past npwm
        {"export", "0", 0},
        {"export", "0", EBUSY},
        {"pwm0/duty_cycle", "0", EINVAL},  // the period is still 0
        {"pwm0/enable", "1", EINVAL},
        {"pwm0/period", "20000000", 0},
        {"pwm0/duty_cycle", "20000001", EINVAL},  // above the period
        {"pwm0/duty_cycle", "1500000", 0},
        {"pwm0/period", "1000000", EINVAL},  // below the duty cycle
        {"pwm0/enable", "2", EINVAL},
        {"pwm0/enable", "1", 0},
        {"pwm0/period", "banana", EINVAL},
        {"unexport", "0", 0},
        {"unexport", "0", ENODEV},
        {"pwm0/period", "20000000", ENOENT},
    };
    kfake::install(kfake::raspberryPi4());
    for (const Step& s : steps) {
        EXPECT_EQ(write(Chip + s.file, s.text), s.error) << s.file << " " << s.text;
    }
}

TEST(KernelFake, DescriptorsOfAnUnexportedChannelAreStaleAndModesHold) {
    kfake::install(kfake::raspberryPi4());
    ASSERT_EQ(write(Chip + "export", "0"), 0);
    // Opened while the channel exists and kept across the unexport: the old descriptor then gives
    // ENODEV, where a new open of the path would give ENOENT.
    const int period = ksys::openFile((Chip + "pwm0/period").c_str(), O_WRONLY);
    ASSERT_GE(period, 0);
    ASSERT_EQ(write(Chip + "unexport", "0"), 0);
    EXPECT_EQ(ksys::writeFile(period, "20000000", 8), -1);
    EXPECT_EQ(errno, ENODEV);
    ksys::closeFile(period);
    EXPECT_EQ(ksys::openFile((Chip + "export").c_str(), O_RDONLY), -1);  // 0200
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ksys::openFile((Chip + "device/of_node/gpios").c_str(), O_WRONLY), -1);  // 0444
    EXPECT_EQ(errno, EACCES);
    // Refused opens must not leave a descriptor behind, and write has closed its own.
    EXPECT_EQ(kfake::openDescriptors(), 0u);
}

}  // namespace
