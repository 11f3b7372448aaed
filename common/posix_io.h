// Small POSIX helpers that the controller and its tools share: a write that
// goes on after a partial write or a signal, and who holds an flock on a file
// (the directory lock that keeps one controller per working directory).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes size bytes from data to fd, going on after EINTR and partial writes.
// Returns how many were written; fewer than size means a failure, whose errno
// is left set (EIO where write returned 0).
std::size_t writeFully(int fd, const void* data, std::size_t size);

// True when all size bytes were written (errno set otherwise).
inline bool writeAll(int fd, const void* data, std::size_t size) {
    return writeFully(fd, data, size) == size;
}

// The process holding an flock on the file (device, inode) as the kernel's
// list of locks (/proc/locks) shows it, or -1 when it shows none or cannot be
// read.
long flockHolder(dev_t device, ino_t inode);
