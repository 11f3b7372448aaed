// The lock is flock(2) LOCK_EX on the working directory itself, taken
// without waiting and held on a descriptor that stays open for the process's
// life. The kernel releases it when the process ends, however it ends, so a
// crash or a SIGKILL never leaves a stale lock; no file is created, so it
// works in a directory the controller may not write and leaves the
// directory's listing as it was. The holder's process id comes from
// /proc/locks, the kernel's list of locks held.
#include "controller/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/posix_io.h"

namespace {

// Open, and so locked, until the process ends.
int heldLock = -1;

void reportUnlocked(int error) {
    std::fprintf(stderr,
                 "cablerig: cannot lock the working directory: %s (a second controller here "
                 "would not be refused)\n",
                 std::strerror(error));
}

}  // namespace

bool lockWorkingDirectory() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reportUnlocked(errno);
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        heldLock = fd;
        return true;
    }
    if (errno != EWOULDBLOCK) {
        reportUnlocked(errno);  // a file system without flock (some network ones)
        close(fd);
        return true;
    }
    struct stat st {};
    const long holder = fstat(fd, &st) == 0 ? flockHolder(st.st_dev, st.st_ino) : -1;
    close(fd);
    if (holder > 0) {
        std::fprintf(stderr,
                     "cablerig: another controller (process %ld) already serves this directory: "
                     "not started\n",
                     holder);
    } else {
        std::fprintf(stderr,
                     "cablerig: another controller already serves this directory (its process "
                     "id is not shown here): not started\n");
    }
    return false;
}
