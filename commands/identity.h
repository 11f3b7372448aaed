// The identity of a file in the working directory, which the command file
// service and the sender use to tell one command file from another: device,
// inode, and what tells a new file on a reused inode from the old one (ext4
// hands the inode of a file just deleted to the next file created). That is
// the birth time from statx, where the file system keeps one, and the inode
// generation, where it gives one (ext2/3/4, btrfs, xfs, f2fs: a new random
// or counted number for every new file on an inode). A birth time alone is
// not enough: ext4 takes it from the kernel's coarse clock, so two files
// created within a few milliseconds share it. Where the file system has
// neither, the modification time stands in, so that a file that may be new
// is never taken for the old one (docs/protocol.md, "Which file is which").
#pragma once

#include <cstdint>

struct FileTime {
    std::int64_t s;   // seconds since the epoch
    std::int64_t ns;  // 0..999999999
};

inline bool operator==(const FileTime& a, const FileTime& b) {
    return a.s == b.s && a.ns == b.ns;
}

struct FileIdentity {
    std::uint64_t device;  // st_dev as one number (major and minor)
    std::uint64_t inode;
    bool hasBirth;
    FileTime birth;
    bool hasGeneration;
    std::uint32_t generation;
    // The version of the file: what a write changes.
    FileTime modified;
    std::int64_t size;
    std::uint32_t mode;  // st_mode: its type and permissions
};

// ---- Pure -------------------------------------------------------------------------

// The same file object, whatever was written into it since: same device and
// inode, and the same birth time and generation wherever both sides know
// them; when neither is known to both, the same modification time.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// The same file object in the same version (size and modification time too).
bool sameVersion(const FileIdentity& a, const FileIdentity& b);

// ---- From the file system ---------------------------------------------------------

// The identity of an open file (statx, and the generation through
// FS_IOC_GETVERSION). false with errno set when statx fails.
bool identityOfDescriptor(int fd, FileIdentity& id);

// The identity of a name in the working directory or a path, without
// following a symbolic link and without opening it (no generation: it takes
// an open file). false with errno set (ENOENT: no such name).
bool identityOfName(const char* path, FileIdentity& id);
