/*
 * Collects the controller's output into a bounded list of numbered lines, which a reader polls by
 * the last number it saw. Bytes reach that list through a line splitter, either from a log file
 * that is polled and read from a remembered offset, or from a journalctl child whose pipe a thread
 * reads. A note beside the lines tells why a source gives nothing, and is cleared once the source
 * opens. One mutex guards lines, count and note, because the journal thread may write while
 * another thread reads.
 */
#include "web/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_escape.h"
#include "web/subprocess.h"

namespace pendant {

namespace {

// At start, a log file's last bytes: enough for ConsoleLines lines of
// ordinary length.
constexpr off_t LogTailStart = 64 * 1024;
constexpr std::size_t ReadChunk = 16 * 1024;
constexpr int JournalLines = 200;
constexpr const char* Cut = "...";

}  // namespace

std::string consoleText(const std::string& bytes) {
    return escapedBytes(bytes, EscapeStyle::Page);
}

void ConsoleBuffer::add(const std::string& bytes) {
    // The cut comes before the escaping, so the limit counts raw bytes and can't split an escape
    // such as \x1B; the shown text may be longer than the limit.
    std::string line = bytes.size() > ConsoleLineMax ? bytes.substr(0, ConsoleLineMax) : bytes;
    std::string text = consoleText(line);
    if (bytes.size() > ConsoleLineMax) text += Cut;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(text));
        if (lines_.size() > ConsoleLines) lines_.pop_front();
        ++count_;
    }
    // Called with the mutex released: the callback may call since() or note(), which would
    // deadlock on this non-recursive mutex if it were still held.
    if (changed_) changed_();
}

std::vector<std::string> ConsoleBuffer::since(std::uint64_t after, std::uint64_t& last) const {
    std::lock_guard<std::mutex> lock(mutex_);
    last = count_;
    const std::uint64_t first = count_ - lines_.size();  // number of lines_.front() minus 1
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (first + i + 1 > after) out.push_back(lines_[i]);
    }
    return out;
}

void ConsoleBuffer::setNote(const std::string& note) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        note_ = note;
    }
    if (changed_) changed_();
}

std::string ConsoleBuffer::note() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return note_;
}

// A partial line may grow one byte past ConsoleLineMax, to 2001, and further bytes are dropped
// until the line feed. That extra byte lets add() see that the line was too long and mark the cut.
void LineSplitter::feed(const char* data, std::size_t n, ConsoleBuffer& into) {
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            into.add(partial_);
            partial_.clear();
        } else if (partial_.size() <= ConsoleLineMax) {
            partial_ += data[i];
        }
    }
}

void LogTail::readNew(ConsoleBuffer& into) {
    char chunk[ReadChunk];
    for (;;) {
        const ssize_t n = pread(fd_, chunk, sizeof chunk, offset_);
        if (n <= 0) break;
        splitter_.feed(chunk, static_cast<std::size_t>(n), into);
        offset_ += n;
    }
}

void LogTail::poll(ConsoleBuffer& into) {
    struct stat named {};
    const bool exists = stat(path_.c_str(), &named) == 0;
    if (fd_ >= 0) {
        struct stat open {};
        // The path now names another file, or the open one has shrunk below what was read, for
        // example offset 5000 and size 1200.
        const bool replaced = !exists || named.st_dev != device_ || named.st_ino != inode_ ||
                              (fstat(fd_, &open) == 0 && open.st_size < offset_);
        // Read what the old file still holds before going over to the new.
        readNew(into);
        if (!replaced) return;
        close(fd_);
        fd_ = -1;
        if (exists) into.setNote("");
    }
    if (!exists) {
        // Set the note once per absence, not at each poll, since setNote() calls the change
        // callback each time.
        if (!missingSaid_) {
            into.setNote("the log file " + path_ + " does not exist (yet)");
            missingSaid_ = true;
        }
        return;
    }
    // Without O_NONBLOCK, opening a FIFO would block until a writer came; the fstat below then
    // turns away what is not a regular file.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        into.setNote("cannot read the log file " + path_ + ": " + std::strerror(errno));
        return;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        into.setNote("the log " + path_ + " is not a regular file");
        close(fd_);
        fd_ = -1;
        return;
    }
    missingSaid_ = false;
    into.setNote("");
    device_ = st.st_dev;
    inode_ = st.st_ino;
    offset_ = 0;
    // A log seen for the first time: its last lines, from a line start.
    if (st.st_size > LogTailStart) {
        // This offset probably falls inside a line, so the scan moves on to the byte after the
        // next line feed.
        offset_ = st.st_size - LogTailStart;
        char c = 0;
        while (pread(fd_, &c, 1, offset_) == 1 && c != '\n') ++offset_;
        ++offset_;
    }
    readNew(into);
}

void JournalFollower::start(ConsoleBuffer& into) {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        into.setNote(std::string("cannot follow the journal: ") + std::strerror(errno));
        return;
    }
    std::string error;
    const Child child =
        spawnProgram({journalctl_, "--unit=" + unit_, "--lines=" + std::to_string(JournalLines),
                      "--follow", "--output=cat", "--no-pager", "--quiet"},
                     {}, "", error);
    if (child.pid < 0) {
        into.setNote("the journal of " + unit_ + " cannot be read: " + error);
        return;
    }
    pid_ = child.pid;
    into.setNote("");
    const int output = child.output;
    const int wake = wake_[0];
    // The thread keeps a reference to the buffer, which must therefore outlive it, that is, until
    // stop() has joined it.
    thread_ = std::thread([this, output, wake, &into] {
        LineSplitter splitter;
        char chunk[ReadChunk];
        for (;;) {
            pollfd fds[2] = {{output, POLLIN, 0}, {wake, POLLIN, 0}};
            // An interrupted poll leaves both revents at 0, so the loop simply comes round again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0 || stopping_) break;
            if (fds[0].revents == 0) continue;
            const ssize_t n = read(output, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            splitter.feed(chunk, static_cast<std::size_t>(n), into);
        }
        close(output);
        // Journalctl ended by itself: reap it here and clear pid_, so that a later stop() neither
        // signals nor waits for it.
        if (!stopping_) {
            const int status = waitProgram(pid_, 0);
            pid_ = -1;
            into.setNote("journalctl ended (exit status " + std::to_string(status) +
                         "): the console is no longer followed");
        }
    });
}

void JournalFollower::stop() {
    // Only the first call does the work; the destructor calls stop() again.
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char c = 0;
        if (write(wake_[1], &c, 1) < 0) {
            // The thread also ends with journalctl, killed below.
        }
    }
    // A negative pid signals the process group of that number, not just one process.
    if (pid_ > 0) kill(-pid_, SIGTERM);
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) waitProgram(pid_, 0);
    // Closed only after the join, as the thread polls the read end until it leaves its loop.
    for (int& fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace pendant
