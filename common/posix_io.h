// Small POSIX helpers that the controller and its tools share: a write that
// goes on after a partial write or a signal, whether a name still holds a
// file (the lock files, whose name goes before their lock, and the positions
// file, which an edit exchanges), and who holds an flock on a file (the
// directory lock that keeps one controller per working directory).
#pragma once

#include <sys/stat.h>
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

// path, not followed through a symbolic link, names the file st describes
// (the same device and inode).
bool nameHolds(const char* path, const struct stat& st);

// Removes path's name if it still names the file open on fd.
void unlinkIfStill(const char* path, int fd);

// The process holding an flock on the file (device, inode) as the kernel's
// list of locks (/proc/locks) shows it, or -1 when it shows none or cannot be
// read.
long flockHolder(dev_t device, ino_t inode);
