// The system calls of the kernel backend (kernel.cpp), and nothing else: the
// GPIO character device and the PWM class in sysfs. kernel_sys.cpp passes
// them to the kernel, and also holds the seam's time functions (hardware.h:
// pauses, move clock, real-time priority) for the kernel and the Pi backend;
// the tests link a fake instead of both (tests/kernel/kernel_fake.cpp) that
// answers as strictly as the kernel, so the backend runs whole on a machine
// without GPIO, at the simulator's pace.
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
// the order the directory gives them, saying whether the entry is a directory
// itself (links followed). 0, or -1 and errno when it cannot be read.
int forEachEntry(const char* directory,
                 void (*visit)(const char* name, bool directory, void* context), void* context);

}  // namespace ksys
