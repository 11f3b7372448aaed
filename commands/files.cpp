#include "commands/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Every file the controller opens goes through here, so this is where a
// 32-bit stat would bite: a modification time after 2038, a size of 2 GiB or
// more or a large inode number makes it fail with EOVERFLOW
// (CMakeLists.txt asks for the 64-bit types).
static_assert(sizeof(time_t) >= 8 && sizeof(off_t) >= 8 && sizeof(ino_t) >= 8,
              "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

namespace {
// New files get the shell's default mode (the umask applies).
constexpr mode_t NewFileMode = 0666;

// Linux has one number for both; a lease being broken reports it.
static_assert(EAGAIN == EWOULDBLOCK, "EAGAIN and EWOULDBLOCK are one error here");

OpenFailure failureOf(int error) {
    switch (error) {
        case ELOOP:  // O_NOFOLLOW met a symbolic link
        case ENXIO:  // a socket, or a device without its driver
        case ENODEV:
            return OpenFailure::NotRegular;
        case EWOULDBLOCK:  // a lease of another process, being broken (O_NONBLOCK)
        case EINTR:
        case EMFILE:  // descriptors run out, for the process or the system
        case ENFILE:
        case ENOMEM:
            return OpenFailure::Busy;
        default:
            return OpenFailure::Failed;
    }
}
}  // namespace

int openRegularFile(const char* name, int flags, struct stat& st, OpenFailure& why) {
    why = OpenFailure::None;
    const int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, NewFileMode);
    if (fd < 0) {
        why = failureOf(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        why = OpenFailure::CannotStat;
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        why = OpenFailure::NotRegular;
        return -1;
    }
    return fd;
}

const char* fileKindText(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISREG(mode)) return "a regular file";
    return "not a regular file";
}

const char* nameKindText(const char* name) {
    struct stat st {};
    if (lstat(name, &st) != 0) return "";
    return fileKindText(st.st_mode);
}
