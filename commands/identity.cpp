#include "commands/identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

FileTime timeOf(const struct statx_timestamp& t) {
    return FileTime{t.tv_sec, t.tv_nsec};
}

bool fromStatx(int dirfd, const char* path, int flags, FileIdentity& id) {
    struct statx stx {};
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return false;
    id = FileIdentity{};
    id.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.inode = stx.stx_ino;
    id.hasBirth = (stx.stx_mask & STATX_BTIME) != 0;
    if (id.hasBirth) id.birth = timeOf(stx.stx_btime);
    id.modified = timeOf(stx.stx_mtime);
    id.size = static_cast<std::int64_t>(stx.stx_size);
    id.mode = stx.stx_mode;
    return true;
}

}  // namespace

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    if (a.device != b.device || a.inode != b.inode) return false;
    const bool birthKnown = a.hasBirth && b.hasBirth;
    const bool generationKnown = a.hasGeneration && b.hasGeneration;
    if (birthKnown && !(a.birth == b.birth)) return false;
    if (generationKnown && a.generation != b.generation) return false;
    if (!birthKnown && !generationKnown) return a.modified == b.modified;
    return true;
}

bool sameVersion(const FileIdentity& a, const FileIdentity& b) {
    return sameFile(a, b) && a.size == b.size && a.modified == b.modified && a.mode == b.mode;
}

bool identityOfDescriptor(int fd, FileIdentity& id) {
    if (!fromStatx(fd, "", AT_EMPTY_PATH, id)) return false;
    // Not every file system answers this (tmpfs, NFS, FAT do not); the
    // identity then rests on the birth time or the modification time.
    int generation = 0;
    if (S_ISREG(id.mode) && ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        id.hasGeneration = true;
        id.generation = static_cast<std::uint32_t>(generation);
    }
    return true;
}

bool identityOfName(const char* path, FileIdentity& id) {
    return fromStatx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, id);
}
