#include "common/posix_io.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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
namespace {

// One reading of /proc/locks for an FLOCK on (device, inode).
long scanLocks(dev_t device, ino_t inode) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return -1;
    // The kernel builds the list a read at a time; a large buffer reads it in
    // few of them (callers may be threads of their own: a buffer each).
    std::vector<char> buffer(std::size_t{1} << 16);
    std::setvbuf(locks, buffer.data(), _IOFBF, buffer.size());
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

}  // namespace

long flockHolder(dev_t device, ino_t inode) {
    // Between two reads of the list other processes take and release locks,
    // and an entry can then be passed over (the list is read by position),
    // the likelier the more processes lock at once. The callers know the lock
    // is held, so a reading that misses it is made again.
    constexpr int Readings = 3;
    long holder = -1;
    for (int i = 0; i < Readings && holder < 0; ++i) holder = scanLocks(device, inode);
    return holder;
}
