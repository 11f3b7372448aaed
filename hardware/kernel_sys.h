// The system calls of the kernel backend (kernel.cpp, and seam_time.cpp for
// the seam's time, which the Pi backend shares), and nothing else: the GPIO
// character device, the PWM class in sysfs, the clock, the pauses and
// real-time priority.
// kernel_sys.cpp passes them to the kernel; the tests link a fake instead
// (tests/kernel/kernel_fake.cpp) that answers as strictly as the kernel, so
// the backend runs whole on a machine without GPIO, at the simulator's pace.
//
// Every call answers like its libc counterpart: -1 and errno on failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ksys {

// open(2); the descriptor is close-on-exec.
int openFile(const char* path, int flags);
int closeFile(int fd);
// ioctl(2) with a pointer argument.
int control(int fd, unsigned long request, void* argument);
long readFile(int fd, void* buffer, std::size_t bytes);
// A write at offset 0 (pwrite(2)): a sysfs attribute takes each write whole,
// so a descriptor kept open can be written again and again.
long writeFile(int fd, const void* buffer, std::size_t bytes);
// Calls visit once for each entry of a directory, "." and ".." left out, in
// the order the directory gives them. 0, or -1 and errno when it cannot be read.
int forEachEntry(const char* directory, void (*visit)(const char* name, void* context),
                 void* context);

// CLOCK_MONOTONIC in microseconds.
std::uint64_t monotonic_us();
// Waits pause_ns; a signal does not shorten it (host::sleepFor_ns).
void sleep_ns(std::uint64_t pause_ns);

// Real-time priority of the stepping loops (hardware.h): the probe at
// start-up (0 or an errno), entering and leaving it, and the wait for a step
// slot at deadline_us on monotonic_us's clock (host_time.h).
int probeRealTime();
void enterRealTime();
void leaveRealTime();
void waitForSlot_us(std::uint64_t deadline_us);

}  // namespace ksys
