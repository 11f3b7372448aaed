// What the parts of the kernel backend share (kernel.cpp, kernel_device_tree.cpp):
// its messages on standard error and the reading of small files, every
// system call through kernel_sys.h.
#pragma once

#include <errno.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hardware/kernel_sys.h"

namespace kernelfiles {

constexpr const char* MessagePrefix = "cablerig-kernel: ";

__attribute__((format(printf, 1, 2))) inline void complain(const char* format, ...) {
    std::fputs(MessagePrefix, stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// A device-tree cell: 32 bits, big-endian.
constexpr std::size_t CellBytes = 4;
inline std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Closes fd and leaves errno as the failure before it set it.
inline void closeKeepingErrno(int fd) {
    const int error = errno;
    ksys::closeFile(fd);
    errno = error;
}

// Reads a whole small file; the byte count, or -1 and errno.
inline long readSmallFile(const char* path, char* buffer, std::size_t size) {
    const int fd = ksys::openFile(path, O_RDONLY);
    if (fd < 0) return -1;
    std::size_t total = 0;
    while (total < size) {
        const long n = ksys::readFile(fd, buffer + total, size - total);
        if (n < 0) {
            closeKeepingErrno(fd);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ksys::closeFile(fd);
    return static_cast<long>(total);
}

}  // namespace kernelfiles
