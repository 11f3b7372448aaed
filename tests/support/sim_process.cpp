#include "support/sim_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace {

constexpr auto PollPeriod = std::chrono::milliseconds(1);
constexpr uid_t NobodyId = 65534;

// The command words that run cablerig-sim before its path: empty in a native
// build, "qemu-arm", "-L", "/usr/arm-linux-gnueabihf" and the like in a
// cross build (CMAKE_CROSSCOMPILING_EMULATOR).
const char* const Emulator[] = {CABLERIG_SIM_EMULATOR nullptr};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sanitizer finding in the controller fails the test that ran it, whether
// or not the test looks at the exit status.
void failOnSanitizerReport(const std::string& errors) {
    for (const char* mark : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
        if (errors.find(mark) != std::string::npos) {
            ADD_FAILURE() << "sanitizer finding in the controller:\n" << errors;
            return;
        }
    }
}

template <typename Done>
bool pollUntil(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(PollPeriod);
    }
    return true;
}

}  // namespace

const std::vector<std::string> AsNobody = {"setpriv",       "--pdeathsig",   "KILL",
                                           "--reuid=65534", "--regid=65534", "--clear-groups"};

std::string nobodyCannotRun(const std::string& binary) {
    if (geteuid() != 0) return "";
    const std::string path = binary.empty() ? CABLERIG_SIM_PATH : binary;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "";
    const pid_t child = fork();
    if (child < 0) return "";
    if (child == 0) {
        // As setpriv would: no groups, then the group, then the user.
        int error = 0;
        if (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0 ||
            access(path.c_str(), X_OK) != 0) {
            error = errno;
        }
        if (write(report[1], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
        }
        _exit(0);
    }
    close(report[1]);
    int error = 0;
    const bool told = read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (!told || error == 0) return "";
    return "nobody (uid 65534) cannot run " + path + ": " + std::strerror(error) +
           "; a directory on the way to the build is closed to other users (a checkout inside "
           "a directory made by mktemp -d, mode 0700, is): chmod o+x each such directory, or "
           "build elsewhere, to run this test";
}

const char* const StartUpOutput =
    "\n\nKoordinates in steps:\n"
    "M1X = -36831.183642, M1Y = 21264.494170, M1Z = 28059.881831\n"
    "M2X = 0.000000, M2Y = -42528.986916, M2Z = 28059.881831\n"
    "M3X = 36831.183642, M3Y = 21264.494170, M3Z = 28059.881831\n"
    "length1 = 50951.000000, length2 = 50951.000000, length3 = 50951.000000\n"
    "Moving P1 20\n...done!\nMoving P1 -20\n...done!\n"
    "Moving P2 20\n...done!\nMoving P2 -20\n...done!\n";

SimProcess::SimProcess(const Options& options) {
    char pattern[] = "/tmp/cablerig-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    workDir_ = options.workingDirectory.empty() ? dir_ : options.workingDirectory;
    chmod(dir_.c_str(), 0777);  // an unprivileged controller must be able to work here
    for (const auto& [name, bytes] : options.files) writeFile(name, bytes);

    std::vector<std::string> argv = options.wrapper;
    // A cross build's controller runs under the emulator (no binfmt_misc is
    // needed); the emulator is the process, so a signal sent to its pid
    // reaches the controller, and so do the parent-death signal and the
    // wrapper's change of user.
    for (const char* const* word = Emulator; *word != nullptr; ++word) argv.push_back(*word);
    argv.push_back(options.binary.empty() ? CABLERIG_SIM_PATH : options.binary);
    int pipeEnds[2] = {-1, -1};
    if (options.stdoutPipe && pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A crashed or killed test must never leave a busy-polling controller
        // behind. (A setpriv wrapper clears this when it changes the user;
        // such wrappers pass --pdeathsig themselves.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (chdir(workDir_.c_str()) != 0) _exit(127);
        const int out = open(logPath("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(logPath("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(options.stdoutPipe ? pipeEnds[1] : out, 1);
        dup2(err, 2);
        // The trace lives outside the working directory's file listing checks
        // but inside the temporary directory.
        setenv("CABLERIG_SIM_TRACE", (dir_ + "/trace.txt").c_str(), 1);
        // The same trace from the Pi backend on its fake libraries
        // (cablerig-pi-fake); the kernel backend's activity on the fake
        // kernel (cablerig-kernel-fake).
        setenv("CABLERIG_FAKE_TRACE", (dir_ + "/trace.txt").c_str(), 1);
        setenv("CABLERIG_FAKE_ACTIVITY", (dir_ + "/activity.txt").c_str(), 1);
        setenv("CABLERIG_SIM_CLOCK",
               options.virtualClock       ? "virtual"
               : options.realAfterStartUp ? "real-after-start-up"
                                          : "real",
               1);
        for (const char* variable : {"CABLERIG_SIM_FAIL", "CABLERIG_FAKE_FAIL"}) {
            if (options.fail.empty()) {
                unsetenv(variable);
            } else {
                setenv(variable, options.fail.c_str(), 1);
            }
        }
        for (const auto& [name, value] : options.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        signal(SIGINT, SIG_DFL);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (options.stdoutPipe) {
        close(pipeEnds[1]);
        stdoutPipe_ = pipeEnds[0];
    }
}

SimProcess::~SimProcess() {
    closeStdout();
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) failOnSanitizerReport(errors());
    if (!dir_.empty() && std::getenv("CABLERIG_KEEP_TEST_DIRS") == nullptr) {
        const std::string cmd = "chattr -R -a '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

bool SimProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return pollUntil(timeout, [&] { return output().find(text) != std::string::npos; });
}

bool SimProcess::waitForStartUp() const {
    return waitForOutput("Moving P2 -20\n...done!\n", std::chrono::seconds(30));
}

bool SimProcess::sendCommand(const std::string& bytes, std::chrono::milliseconds timeout) const {
    return placeCommand(bytes) && waitForCommandTaken(timeout);
}

bool SimProcess::placeCommand(const std::string& bytes) const {
    const std::string tmp = path(".command.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    return rename(tmp.c_str(), path("CablerigCommands.txt").c_str()) == 0;
}

void SimProcess::rewriteInPlace(const std::string& name, const std::string& bytes) const {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        ADD_FAILURE() << "cannot open " << name << " to rewrite it: " << std::strerror(errno);
    } else if (static_cast<std::size_t>(st.st_size) > bytes.size()) {
        // Cutting it after the write would be a second change.
        ADD_FAILURE() << "a rewrite in one write needs at least the file's " << st.st_size
                      << " bytes, not " << bytes.size();
    } else if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "cannot rewrite " << name << " in place: " << std::strerror(errno);
    }
    if (fd >= 0) close(fd);
}

bool SimProcess::waitForCommandTaken(std::chrono::milliseconds timeout) const {
    return pollUntil(timeout, [&] { return !exists("CablerigCommands.txt"); });
}

void SimProcess::writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string SimProcess::readFile(const std::string& name) const {
    return slurp(path(name));
}

bool SimProcess::exists(const std::string& name) const {
    struct stat st {};
    return lstat(path(name).c_str(), &st) == 0;
}

void SimProcess::interrupt() const {
    sendSignal(SIGINT);
}

void SimProcess::sendSignal(int signum) const {
    if (pid_ > 0 && !exited_) kill(pid_, signum);
}

void SimProcess::closeStdout() {
    if (stdoutPipe_ >= 0) close(stdoutPipe_);
    stdoutPipe_ = -1;
}

int SimProcess::stop(std::chrono::milliseconds timeout) {
    interrupt();
    return wait(timeout);
}

int SimProcess::wait(std::chrono::milliseconds timeout) {
    if (!exited_) {
        int status = 0;
        const bool done =
            pollUntil(timeout, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!done) return -1;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
}

std::string SimProcess::output() const {
    return slurp(logPath("stdout.txt"));
}
std::string SimProcess::errors() const {
    return slurp(logPath("stderr.txt"));
}
std::string SimProcess::trace() const {
    return slurp(logPath("trace.txt"));
}
std::size_t SimProcess::traceSize() const {
    struct stat st {};
    return stat(logPath("trace.txt").c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}
std::string SimProcess::traceHead(std::size_t bytes) const {
    std::ifstream in(logPath("trace.txt"), std::ios::binary);
    std::string head(bytes, '\0');
    in.read(&head[0], static_cast<std::streamsize>(bytes));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}
std::string SimProcess::activity() const {
    return slurp(logPath("activity.txt"));
}

std::vector<std::string> traceCalls(const std::string& trace) {
    std::vector<std::string> calls;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        calls.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return calls;
}

std::vector<std::string> callsFrom(const std::vector<std::string>& calls, std::size_t first,
                                   std::size_t count) {
    std::vector<std::string> part;
    for (std::size_t i = first; i < calls.size() && i - first < count; ++i) {
        part.push_back(calls[i]);
    }
    return part;
}

std::vector<std::string> lastCalls(const std::vector<std::string>& calls, std::size_t count) {
    return callsFrom(calls, calls.size() > count ? calls.size() - count : 0);
}

std::string afterStartUp(const std::string& output) {
    const std::string start = StartUpOutput;
    if (output.compare(0, start.size(), start) != 0) return "<start-up differs>";
    return output.substr(start.size());
}

}  // namespace simtest
