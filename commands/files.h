// The one way the controller opens the files of its working directory:
// regular files only, never through a symbolic link and never blocking on a
// FIFO. On the Pi the controller may run as root, and a link planted as
// CablerigCommands.txt or coordinates.rig must not make it read out, append
// to or delete a file elsewhere.
#pragma once

#include <sys/stat.h>

enum class OpenFailure {
    None,
    NotRegular,  // a symbolic link, directory, FIFO, socket or other non-regular file
    Busy,        // for now only: a lease held by another process, no descriptor free
    Failed,      // open failed; errno says why (ENOENT: there is no such file)
    CannotStat,  // opened, but fstat failed: its kind is unknown; errno says why
};

// open(2) of name with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added;
// mode for O_CREAT is the shell's default 0666 less the umask). Returns the
// descriptor and fills st, or -1 with why set (and errno kept).
int openRegularFile(const char* name, int flags, struct stat& st, OpenFailure& why);

// What a file of this mode is, in words, for a message about a name that is
// not a regular file: "a symbolic link", "a directory", "a FIFO", "a socket",
// "a device", or "not a regular file".
const char* fileKindText(mode_t mode);

// The same for a name of the working directory, not following a link; ""
// when its kind cannot be learnt (errno set: ENOENT when there is none).
const char* nameKindText(const char* name);
