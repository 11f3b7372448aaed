#include "commands/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
// New files get the shell's default mode (the umask applies).
constexpr mode_t NewFileMode = 0666;

OpenFailure failureOf(int error) {
    switch (error) {
        case ELOOP:  // O_NOFOLLOW met a symbolic link
        case ENXIO:  // a socket, or a device without its driver
        case ENODEV:
            return OpenFailure::NotRegular;
        case EWOULDBLOCK:  // a lease of another process, being broken (O_NONBLOCK)
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = OpenFailure::NotRegular;
        return -1;
    }
    return fd;
}
