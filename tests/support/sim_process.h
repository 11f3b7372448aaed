// Runs cablerig-sim as a user would: a child process in a fresh temporary
// working directory, standard output, standard error and the trace in files,
// command files dropped into its directory, SIGINT to stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace simtest {

struct Options {
    bool virtualClock = true;
    // With virtualClock false: the start-up (its 7.2 s self-test) still on
    // the virtual clock, the real clock from the first command on.
    bool realAfterStartUp = false;
    // CABLERIG_SIM_FAIL, and CABLERIG_FAKE_FAIL for the Pi backend's fake
    // libraries; empty for none.
    std::string fail;
    std::vector<std::pair<std::string, std::string>> files;  // created before start
    std::vector<std::string> wrapper;  // e.g. {"setpriv", "--reuid=65534", ...}
    // The controller's working directory, made and removed by the caller
    // (a mounted file system, or one shared by two controllers). Empty: the
    // temporary directory, which always holds standard output, standard
    // error and the trace.
    std::string workingDirectory;
    // Another controller binary than cablerig-sim (the same harness drives
    // the kernel backend on its fake kernel and the Pi backend on its fake
    // libraries), and variables for it.
    std::string binary;
    std::vector<std::pair<std::string, std::string>> environment;
    bool stdoutPipe = false;  // standard output into a pipe (closeStdout() closes it)
};

class SimProcess {
  public:
    explicit SimProcess(const Options& options = Options{});
    ~SimProcess();  // kills the child if still running, removes the directory
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The working directory, and a file in it.
    const std::string& dir() const { return workDir_; }
    std::string path(const std::string& name) const { return workDir_ + "/" + name; }
    pid_t pid() const { return pid_; }

    // Polls standard output until it contains text.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until the start-up (self-test) output is complete.
    bool waitForStartUp() const;

    // Writes bytes as the command file by a rename into place (a whole file
    // appears at once) and waits until the controller has deleted it.
    bool sendCommand(const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The same rename into place, without the wait (false when the rename
    // failed). A command written with writeFile instead lies empty between
    // its creation and its write: a test held up there for the settle time
    // (50 ms, which a loaded machine can take from it) has its empty file
    // taken and deleted, and its line goes into the deleted file.
    bool placeCommand(const std::string& bytes) const;
    // Rewrites the file name holds in place (the same inode) in one write
    // from its start, of at least its size: one change, never an empty file
    // (a truncation and a write are two, and a writer held up between them
    // for 50 ms leaves an empty file that is taken). For a writer that
    // rewrites the command file where it cannot rename.
    void rewriteInPlace(const std::string& name, const std::string& bytes) const;
    // Waits for the command file to disappear.
    bool waitForCommandTaken(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    void writeFile(const std::string& name, const std::string& bytes) const;
    std::string readFile(const std::string& name) const;
    bool exists(const std::string& name) const;

    // SIGINT, then waits for the exit. Returns the exit status, or -1 when it
    // did not exit within the timeout or died from a signal.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for an exit without sending anything.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void interrupt() const;
    void sendSignal(int signum) const;
    // With Options::stdoutPipe: the read end, and closing it (the
    // controller's next write meets a closed pipe).
    int stdoutFd() const { return stdoutPipe_; }
    void closeStdout();

    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far
    std::string trace() const;   // the trace file (complete once exited)
    // The trace file's size, and its first bytes only: a long motion on the
    // virtual clock writes hundreds of MB a second, more than a test can read
    // whole while it grows.
    std::size_t traceSize() const;
    std::string traceHead(std::size_t bytes) const;
    // The fake kernel's events, when the binary is cablerig-kernel-fake.
    std::string activity() const;

  private:
    std::string logPath(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;  // the temporary directory
    std::string workDir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int stdoutPipe_ = -1;
};

// The wrapper that runs the controller as nobody (uid and gid 65534, no
// groups): root ignores file modes, so permission cases need an ordinary
// user. --pdeathsig because setpriv clears the harness's own.
extern const std::vector<std::string> AsNobody;

// Why nobody cannot start binary (cablerig-sim when empty) when the tests
// run as root, or "" when it can (or the tests do not run as root, which
// AsNobody needs anyway): a directory on the way to the build is closed to
// other users, as a checkout inside a directory made by mktemp -d (mode
// 0700) is. A test that runs the controller as nobody skips with this reason.
std::string nobodyCannotRun(const std::string& binary = "");

// Polls done() every millisecond until it holds or timeout has passed.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Trace lines with the leading time removed ("digitalWrite 26 1").
std::vector<std::string> traceCalls(const std::string& trace);
// The calls from index first on, at most count of them: fewer where calls
// ends sooner, none when first lies beyond its end.
std::vector<std::string> callsFrom(const std::vector<std::string>& calls, std::size_t first,
                                   std::size_t count = std::numeric_limits<std::size_t>::max());
// The last count calls (all of them when there are fewer).
std::vector<std::string> lastCalls(const std::vector<std::string>& calls, std::size_t count);
// Standard output that follows the start-up lines.
std::string afterStartUp(const std::string& output);

// The exact standard output of a normal start-up.
extern const char* const StartUpOutput;

}  // namespace simtest
