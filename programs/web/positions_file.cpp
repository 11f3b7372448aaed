#include "web/positions_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/files.h"
#include "common/config.h"
#include "common/posix_io.h"
#include "send_client.h"

namespace pendant {

namespace {

constexpr char Blank = ' ';

std::string pathIn(const std::string& directory, const char* name) {
    return directory + "/" + name;
}

bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

DwellEdit failed(int status, const std::string& error) {
    DwellEdit e;
    e.status = status;
    e.error = error;
    return e;
}

// Removes the temporary file unless it was placed.
struct Temporary {
    std::string path;
    int fd = -1;
    ~Temporary() {
        if (fd >= 0) close(fd);
        if (!path.empty()) unlink(path.c_str());
    }
};

// Takes the positions file's lock on fd, as STORE does (flock), without
// waiting: the edit runs only while the controller is idle, so no STORE of
// its holds the lock, and another program that does (a hand edit under
// flock, a backup) may keep it for any time, which must never hold one of
// the pendant's workers. true also on a file system without flock, where
// STORE appends unlocked too.
bool lockPositions(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// A read lease on the file open (read-only) on fd, for the moments of the
// exchange. The kernel grants it only while no descriptor of any process
// has the file open for writing, and breaks it when one opens it for
// writing meanwhile (the open waits until the lease is let go): so it tells
// of writers the edit would otherwise never see, such as a shell's
// `exec 3>>coordinates.rig`, whose later writes would go to the version the
// exchange takes away. Only the file's owner (or CAP_LEASE) may take one.
class ReadLease {
  public:
    enum class Taken { Held, Writers, NotPossible };

    explicit ReadLease(int fd) : fd_(fd) {
        // A broken lease is told by a signal, SIGIO unless set: SIGIO would
        // end the pendant, SIGURG is ignored unless handled. Whether it
        // broke is asked with F_GETLEASE instead.
        if (fcntl(fd_, F_SETSIG, SIGURG) != 0 || fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
            taken_ = errno == EAGAIN ? Taken::Writers : Taken::NotPossible;
            return;
        }
        taken_ = Taken::Held;
    }
    ~ReadLease() {
        if (taken_ == Taken::Held) fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    Taken taken() const { return taken_; }
    // Someone opened the file for writing since the lease was taken.
    bool broken() const { return taken_ == Taken::Held && fcntl(fd_, F_GETLEASE) != F_RDLCK; }

  private:
    int fd_;
    Taken taken_ = Taken::NotPossible;
};

// The edit made in the file itself, where the exchange may not be made: in
// a directory with the sticky bit (the services' /var/lib/cablerig) only a
// file's owner may replace it, and the file is the controller's. Only the
// bytes that differ are written, in one write, and flushed: possible when
// the new text has the old one's length, which the blanks before a dwell
// give for every line STORE writes. The lock and the checks before are the
// exchange's; a reader sees the dwell before or after, and every other byte
// of the file as it was. An append another writer makes (a STORE, a shell's
// `exec 3>>`) lands whole beside it: nothing is taken away.
DwellEdit editInPlace(const std::string& path, const struct stat& read, const std::string& bytes,
                      const std::string& edited) {
    if (edited.size() != bytes.size()) {
        return failed(409, std::string(PositionsFileName) +
                               " is not the pendant's to replace here (the directory lets only "
                               "a file's owner replace it), and the new dwell does not fit in "
                               "the old one's place: edit it by hand");
    }
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == edited[first]) ++first;
    std::size_t end = bytes.size();
    while (end > first && bytes[end - 1] == edited[end - 1]) --end;
    if (first == end) return DwellEdit{true, 200, ""};
    struct stat st {};
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(path.c_str(), O_WRONLY, st, why);
    if (fd < 0) {
        return failed(409, std::string(PositionsFileName) +
                               " may not be written by the pendant's user: " +
                               std::strerror(errno) + " (its group needs write access)");
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (!sameVersion(st, read)) {
        return failed(409, std::string(PositionsFileName) +
                               " changed while it was edited: not changed; try again");
    }
    const std::size_t length = end - first;
    if (pwrite(fd, edited.data() + first, length, static_cast<off_t>(first)) !=
            static_cast<ssize_t>(length) ||
        fdatasync(fd) != 0) {
        return failed(500, "cannot write " + path + ": " + std::strerror(errno));
    }
    return DwellEdit{true, 200, ""};
}

void syncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

PositionsScan scanPositions(const std::string& bytes) {
    PositionsScan scan;
    sender::PositionsScanner scanner;
    scanner.feed(bytes.data(), bytes.size(),
                 [&](const StoredRecord& r) { scan.records.push_back(r); });
    scan.incompleteFields = scanner.incompleteFields();
    return scan;
}

std::string withDwell(const std::string& bytes, const StoredRecord& record, std::int32_t seconds) {
    const std::string digits = std::to_string(seconds);
    std::size_t begin = record.dwellBegin;
    const std::size_t oldLength = record.dwellEnd - record.dwellBegin;
    std::string replacement = digits;
    if (digits.size() < oldLength) {
        replacement.insert(0, oldLength - digits.size(), Blank);
    } else {
        // Blanks before a token are no field: take from them what the longer
        // number needs, so the line keeps its length where it can. The last
        // blank of a run stays unless a separator precedes it, so that the
        // number never joins a dropped token before it (" 8 ;").
        std::size_t wanted = digits.size() - oldLength;
        while (wanted > 0 && begin >= 2 && bytes[begin - 1] == Blank &&
               (bytes[begin - 2] == Blank || bytes[begin - 2] == ',' || bytes[begin - 2] == ';')) {
            --begin;
            --wanted;
        }
    }
    return bytes.substr(0, begin) + replacement + bytes.substr(record.dwellEnd);
}

std::string fileVersion(const struct stat& st) {
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
           std::to_string(static_cast<long long>(st.st_size)) + ":" +
           std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
           std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

PositionsRead readPositionsFile(const std::string& directory) {
    PositionsRead r;
    struct stat st {};
    const std::string path = pathIn(directory, PositionsFileName);
    std::string why;
    const int fd = sender::openForReading(path, st, why);
    if (fd < 0) {
        if (errno != ENOENT) r.error = std::string(PositionsFileName) + " cannot be read: " + why;
        return r;
    }
    r.exists = true;
    if (!sender::readWholeFile(fd, r.bytes, PositionsFileMax)) {
        r.error = std::string(PositionsFileName) + " cannot be read: " + std::strerror(errno);
        r.bytes.clear();
    } else {
        // The version of what was read: a file that grew while it was read
        // gives a version the next look replaces.
        r.version = fileVersion(st);
    }
    close(fd);
    return r;
}

DwellEdit setDwell(const std::string& directory, std::size_t index, std::int32_t seconds,
                   const std::string& version, const std::function<std::string()>& blocker) {
    if (seconds < 0 || seconds > DwellMax_s) {
        return failed(400,
                      "the dwell must be whole seconds from 0 to " + std::to_string(DwellMax_s));
    }
    std::string busy = blocker();
    if (!busy.empty()) return failed(409, busy);
    const std::string path = pathIn(directory, PositionsFileName);
    struct stat st {};
    std::string why;
    const int fd = sender::openForReading(path, st, why);
    if (fd < 0) {
        return failed(errno == ENOENT ? 404 : 409,
                      std::string(PositionsFileName) + " cannot be read: " + why);
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (st.st_nlink != 1) {
        return failed(409, std::string(PositionsFileName) + " has " +
                               std::to_string(static_cast<unsigned long>(st.st_nlink)) +
                               " names (hard links): a new file would part them; edit it by hand");
    }
    // The lock STORE appends under, held to the end: a STORE that comes
    // meanwhile waits, then appends to the file the name holds by then.
    if (!lockPositions(fd)) {
        return failed(409, std::string(PositionsFileName) +
                               " is locked by another program: not changed; try again when it "
                               "lets go of it");
    }
    // Read again under the lock: a STORE may have appended before it.
    if (fstat(fd, &st) != 0 || fileVersion(st) != version) {
        return failed(409, std::string(PositionsFileName) +
                               " has changed since the list was read: look at the new list "
                               "and try again");
    }
    std::string bytes;
    if (!sender::readWholeFile(fd, bytes, PositionsFileMax)) {
        return failed(500,
                      std::string(PositionsFileName) + " cannot be read: " + std::strerror(errno));
    }
    const PositionsScan scan = scanPositions(bytes);
    if (index >= scan.records.size()) {
        return failed(404, "there is no record " + std::to_string(index + 1) + " (the file has " +
                               std::to_string(scan.records.size()) + ")");
    }
    const std::string edited = withDwell(bytes, scan.records[index], seconds);

    Temporary temp;
    std::string name = pathIn(directory, ".coordinates.rig.XXXXXX");
    temp.fd = mkostemp(name.data(), O_CLOEXEC);
    if (temp.fd < 0) {
        return failed(500, "cannot create a file in " + directory + ": " + std::strerror(errno));
    }
    temp.path = name;
    // The new version is locked too, before its name is the positions
    // file's: a STORE that opens it after the exchange waits, and if the
    // edit exchanges the files back, finds the name holding the old one.
    flock(temp.fd, LOCK_EX | LOCK_NB);
    // Same permissions; same owner and group where this user may give them.
    if (fchmod(temp.fd, st.st_mode & 07777) != 0 ||
        !writeAll(temp.fd, edited.data(), edited.size()) || fsync(temp.fd) != 0) {
        return failed(500, "cannot write " + name + ": " + std::strerror(errno));
    }
    if (fchown(temp.fd, st.st_uid, st.st_gid) != 0) {
        // Not ours to give: the new file keeps this user's ownership, which
        // the controller (its owner, or root) may still append to.
    }

    // The last look before the exchange: still idle, still the same file.
    busy = blocker();
    if (!busy.empty()) return failed(409, busy);
    struct stat now {};
    if (fstat(fd, &now) != 0 || !sameVersion(now, st) || !nameHolds(path.c_str(), st)) {
        return failed(409, std::string(PositionsFileName) +
                               " changed while it was edited: not changed; try again");
    }
    // No writer may hold the old version open across the exchange: what it
    // wrote later would go to the file the exchange takes away.
    const ReadLease lease(fd);
    if (lease.taken() == ReadLease::Taken::Writers) {
        return failed(409, std::string(PositionsFileName) +
                               " is open for writing in another process: not changed (close "
                               "it there, then try again)");
    }
    if (renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // The temporary name now holds the old file: it must be the one read,
        // unchanged and opened by no writer since, or something came between
        // the look and the exchange. A writer whose open broke the lease
        // waits for it, and then opens the name's file: the old one again.
        if (!nameHolds(temp.path.c_str(), st) || fstat(fd, &now) != 0 || !sameVersion(now, st) ||
            lease.broken()) {
            renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
            return failed(409, std::string(PositionsFileName) +
                                   " changed while it was edited: not changed; try again");
        }
    } else if (errno == EPERM || errno == EACCES) {
        // Not ours to replace (a sticky directory, a file of the controller):
        // the dwell is written where it stands.
        return editInPlace(path, st, bytes, edited);
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the exchange: a plain rename is just as
        // atomic for readers, checked just before.
        if (rename(temp.path.c_str(), path.c_str()) != 0) {
            return failed(500, "cannot replace " + path + ": " + std::strerror(errno));
        }
        temp.path.clear();
    } else {
        return failed(500, "cannot replace " + path + ": " + std::strerror(errno));
    }
    syncDirectory(directory);
    DwellEdit e;
    e.ok = true;
    e.status = 200;
    return e;
}

}  // namespace pendant
