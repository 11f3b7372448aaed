#include "common/posix_io.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::size_t writeFully(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool nameHolds(const char* path, const struct stat& st) {
    struct stat named {};
    return lstat(path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

void unlinkIfStill(const char* path, int fd) {
    struct stat open {};
    if (fstat(fd, &open) == 0 && nameHolds(path, open)) unlink(path);
}

// Lines read "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953527 0 EOF" (device
// in hex); the inode is read as 64 bits, also on 32-bit ARM.
long flockHolder(dev_t device, ino_t inode) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return -1;
    long holder = -1;
    char line[256];
    while (holder < 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16];
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long lockedInode = 0;
        // A waiter's line has "->" where the kind stands: it holds nothing.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &devMajor, &devMinor,
                        &lockedInode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && devMajor == major(device) &&
            devMinor == minor(device) && lockedInode == inode) {
            holder = pid;
        }
    }
    std::fclose(locks);
    return holder;
}
