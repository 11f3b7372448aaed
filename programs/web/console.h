// The controller's recent output for the page's console: from a log file
// the controller writes (--log FILE, followed as it grows, as `tail -F`
// would), or from the journal of its service (--journal UNIT, through
// journalctl). The pendant reads the output; it never starts or feeds the
// controller (docs/pendant.md, "Console").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pendant {

// Lines the console keeps, and the longest line it shows (bytes; the rest
// is cut, marked with "...").
constexpr std::size_t ConsoleLines = 400;
constexpr std::size_t ConsoleLineMax = 2000;

// A console line for the page: bytes as Latin-1 characters in UTF-8 (the
// controller echoes the command file's bytes as they are), control bytes
// shown as \r, \xNN; a line end is never part of a line.
std::string consoleText(const std::string& bytes);

// Recent lines, numbered from 1 in the order they came.
class ConsoleBuffer {
  public:
    explicit ConsoleBuffer(std::function<void()> changed) : changed_(std::move(changed)) {}
    void add(const std::string& bytes);
    // The lines after number `after`, oldest first, and the last number.
    std::vector<std::string> since(std::uint64_t after, std::uint64_t& last) const;
    // What the console shows when it has no source, or its source failed.
    void setNote(const std::string& note);
    std::string note() const;

  private:
    std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::uint64_t count_ = 0;
    std::string note_;
};

// Bytes that arrive in pieces, cut into lines at line feeds.
class LineSplitter {
  public:
    void feed(const char* data, std::size_t n, ConsoleBuffer& into);

  private:
    std::string partial_;
};

// Follows a log file: called a few times a second, it adds what was
// appended; a file truncated or replaced (a rotated log) is read from its
// start. At start, its last lines.
class LogTail {
  public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    void poll(ConsoleBuffer& into);

  private:
    // Feeds what the open file holds after offset_ into the console.
    void readNew(ConsoleBuffer& into);

    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    bool missingSaid_ = false;
    LineSplitter splitter_;
};

// Follows a unit's journal through `journalctl --unit UNIT --follow`
// on a thread of its own; journalctl's own messages (no permission to read
// the journal) show in the console too.
class JournalFollower {
  public:
    JournalFollower(std::string unit, std::string journalctl)
        : unit_(std::move(unit)), journalctl_(std::move(journalctl)) {}
    ~JournalFollower() { stop(); }
    void start(ConsoleBuffer& into);
    void stop();

  private:
    std::string unit_;
    std::string journalctl_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<pid_t> pid_{-1};
    int wake_[2] = {-1, -1};
};

}  // namespace pendant
