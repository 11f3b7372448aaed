#include "commands/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
// New files get the shell's default mode (the umask applies).
constexpr mode_t NewFileMode = 0666;
}  // namespace

int openRegularFile(const char* name, int flags, struct stat& st, OpenFailure& why) {
    why = OpenFailure::None;
    const int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, NewFileMode);
    if (fd < 0) {
        // O_NOFOLLOW met a symbolic link.
        why = errno == ELOOP ? OpenFailure::NotRegular : OpenFailure::Failed;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = OpenFailure::NotRegular;
        return -1;
    }
    return fd;
}
