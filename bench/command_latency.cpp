#include "command_latency.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "probe.h"

namespace bench {

namespace {

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* StagingFile = ".bench-command";
constexpr const char* ErrorsFile = "stderr.txt";
// The last line of a normal start-up.
constexpr const char* StartUpDone = "Moving P2 -20\n...done!\n";
constexpr int StartUpTimeout_ms = 30000;
constexpr int EchoTimeout_ms = 5000;
constexpr int ExitTimeout_ms = 10000;
constexpr int InterruptAttempts = 10;
constexpr int InterruptWait_ms = 1000;
constexpr useconds_t DeletionPoll_us = 100;
// Gap between commands, long enough for a controller to have finished the
// previous command (its move and the deletion, "rm" through a shell in the
// baseline) and varied so that renames do not fall in step with anything
// periodic in the controller.
constexpr unsigned IdleGap_us = 5000;
constexpr unsigned IdleGapSpread_us = 5000;
constexpr unsigned GapStride = 7919;  // a prime, to spread the gaps
constexpr std::size_t ReadChunk = 4096;
constexpr double NanosPerMicro = 1000.0;
constexpr double NanosPerSecond = 1e9;
constexpr double Percent = 100.0;
// Relative moves that go back and forth, so the position stays bounded.
constexpr const char* Commands[] = {"X,10\r", "X,-10\r"};

struct Controller {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
    std::string dir;
    std::string output;
    bool exited = false;
};

std::string pathIn(const Controller& c, const char* name) {
    return c.dir + "/" + name;
}

// Reads what is available (waiting at most timeout_ms for the first byte).
// Returns false on end of file.
bool pump(Controller& c, int timeout_ms) {
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buffer[ReadChunk];
    const ssize_t n = read(c.out, buffer, sizeof buffer);
    if (n <= 0) return false;
    c.output.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool waitForText(Controller& c, const std::string& text, std::size_t from, int timeout_ms,
                 bool spin, std::size_t* foundAt) {
    const std::uint64_t deadline = now_ns() + std::uint64_t(timeout_ms) * 1000000u;
    for (;;) {
        const std::size_t at = c.output.find(text, from);
        if (at != std::string::npos) {
            if (foundAt != nullptr) *foundAt = at;
            return true;
        }
        const std::uint64_t now = now_ns();
        if (now >= deadline) return false;
        // Spinning (timeout 0) sees the line as soon as it is in the pipe,
        // without this process's own wake-up in the figure.
        const int wait_ms = spin ? 0 : static_cast<int>((deadline - now) / 1000000u) + 1;
        if (!pump(c, wait_ms)) return c.output.find(text, from) != std::string::npos;
    }
}

bool start(Controller& c, const std::string& binary, bool realClock, std::string& error) {
    char pattern[] = "/tmp/cablerig-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    c.dir = pattern;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    c.pid = fork();
    if (c.pid < 0) {
        error = "fork failed";
        return false;
    }
    if (c.pid == 0) {
        if (chdir(c.dir.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(ErrorsFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(pipeFds[1], 1);
        dup2(err, 2);
        setenv("CABLERIG_SIM_CLOCK", realClock ? "real" : "virtual", 1);
        unsetenv("CABLERIG_SIM_TRACE");
        unsetenv("CABLERIG_SIM_FAIL");
        signal(SIGINT, SIG_DFL);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    c.out = pipeFds[0];
    return true;
}

bool waitExit(Controller& c, int timeout_ms) {
    const std::uint64_t deadline = now_ns() + std::uint64_t(timeout_ms) * 1000000u;
    while (now_ns() < deadline) {
        int status = 0;
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
            c.exited = true;
            return true;
        }
        pump(c, 1);
    }
    return false;
}

void finish(Controller& c) {
    if (c.pid > 0 && !c.exited) {
        kill(c.pid, SIGCONT);
        // A SIGINT that lands while the baseline's system("rm ...") runs is
        // lost (system() ignores SIGINT in the caller meanwhile), so it is
        // sent again until the controller ends.
        bool ended = false;
        for (int attempt = 0; attempt < InterruptAttempts && !ended; ++attempt) {
            kill(c.pid, SIGINT);
            ended = waitExit(c, InterruptWait_ms);
        }
        if (!ended) {
            kill(c.pid, SIGKILL);
            waitExit(c, ExitTimeout_ms);
        }
    }
    if (c.out >= 0) close(c.out);
    c.out = -1;
    if (!c.dir.empty()) {
        for (const char* name : {CommandFile, StagingFile, ErrorsFile}) {
            unlink(pathIn(c, name).c_str());
        }
        rmdir(c.dir.c_str());
        c.dir.clear();
    }
}

// CPU time of a process in nanoseconds (first field of its schedstat).
bool cpuTime_ns(pid_t pid, std::uint64_t& cpu) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long value = 0;
    if (!(in >> value)) return false;
    cpu = value;
    return true;
}

void measureIdle(Controller& c, double seconds, LatencyResult& r) {
    std::uint64_t cpu0 = 0, cpu1 = 0;
    const std::uint64_t t0 = now_ns();
    if (!cpuTime_ns(c.pid, cpu0)) return;
    while (static_cast<double>(now_ns() - t0) < seconds * NanosPerSecond) pump(c, 10);
    if (!cpuTime_ns(c.pid, cpu1)) return;
    const std::uint64_t t1 = now_ns();
    r.idleCpu_percent = Percent * static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0);
    r.idleSeconds = static_cast<double>(t1 - t0) / NanosPerSecond;
}

bool writeStaging(const Controller& c, const char* bytes) {
    const int fd = open(pathIn(c, StagingFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    const std::size_t length = std::strlen(bytes);
    const bool ok = write(fd, bytes, length) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

bool waitDeleted(Controller& c, int timeout_ms) {
    const std::string path = pathIn(c, CommandFile);
    const std::uint64_t deadline = now_ns() + std::uint64_t(timeout_ms) * 1000000u;
    while (access(path.c_str(), F_OK) == 0) {
        if (now_ns() >= deadline) return false;
        pump(c, 0);
        usleep(DeletionPoll_us);
    }
    return true;
}

// Sends count commands, gap_us + (0..spread_us) apart after each deletion;
// false (with r.error set) when one is not taken.
bool measureCommands(Controller& c, int count, unsigned gap_us, unsigned spread_us,
                     std::vector<double>& latency_us, LatencyResult& r) {
    std::size_t scanFrom = c.output.size();
    const std::string target = pathIn(c, CommandFile);
    const std::string staging = pathIn(c, StagingFile);
    for (int i = 0; i < count; ++i) {
        const char* command = Commands[i % 2];
        if (!writeStaging(c, command)) {
            r.error = "cannot write the staging file";
            return false;
        }
        const std::string echo = std::string("commandsLine='") + command + "'\n";
        const std::uint64_t t0 = now_ns();
        if (rename(staging.c_str(), target.c_str()) != 0) {
            r.error = "rename failed";
            return false;
        }
        std::size_t at = 0;
        if (!waitForText(c, echo, scanFrom, EchoTimeout_ms, true, &at)) {
            r.error = "no echo line within the timeout";
            return false;
        }
        const std::uint64_t t1 = now_ns();
        latency_us.push_back(static_cast<double>(t1 - t0) / NanosPerMicro);
        scanFrom = at + echo.size();
        if (!waitDeleted(c, EchoTimeout_ms)) {
            r.error = "command file not deleted";
            return false;
        }
        if (spread_us > 0) {
            usleep(gap_us + (static_cast<unsigned>(i) * GapStride) % spread_us);
        } else if (gap_us > 0) {
            usleep(gap_us);
        }
    }
    return true;
}

}  // namespace

// The writer of a command runs at normal priority, as cablerig-send and a
// shell do. The benchmark itself runs at SCHED_FIFO for its moves; left at it,
// its spin while it waits for the echo would hold the CPU that the kernel
// wakes the controller on (next to the writer), and the figure would be that
// of the load balancer (about 4 ms), not of the controller's wait.
struct NormalPriority {
    int policy = sched_getscheduler(0);
    sched_param param{};
    NormalPriority() {
        sched_getparam(0, &param);
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    ~NormalPriority() {
        if (policy >= 0) sched_setscheduler(0, policy, &param);
    }
    NormalPriority(const NormalPriority&) = delete;
    NormalPriority& operator=(const NormalPriority&) = delete;
};

// The benchmark spins while it waits for the echo (so that its own wake-up is
// not in the figure). It keeps one CPU for that and the controllers get the
// others: a controller woken by the rename is otherwise put on the writer's
// CPU, where it waits for the spinner's time slice.
struct CpuApart {
    cpu_set_t before{};
    bool kept = false;
    cpu_set_t others{};
    bool apart = false;
    CpuApart() {
        if (sched_getaffinity(0, sizeof before, &before) != 0) return;
        kept = true;
        if (CPU_COUNT(&before) < 2) return;
        std::size_t mine = 0;
        bool found = false;
        CPU_ZERO(&others);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &before)) continue;
            if (!found) {
                mine = cpu;
                found = true;
            } else {
                CPU_SET(cpu, &others);
            }
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(mine, &one);
        apart = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    void place(pid_t pid) const {
        if (apart) sched_setaffinity(pid, sizeof others, &others);
    }
    ~CpuApart() {
        if (kept) sched_setaffinity(0, sizeof before, &before);
    }
    CpuApart(const CpuApart&) = delete;
    CpuApart& operator=(const CpuApart&) = delete;
};

std::vector<LatencyResult> measureCommandLatency(const std::vector<std::string>& binaries,
                                                 const LatencyOptions& options) {
    const NormalPriority asAWriter;
    const CpuApart cpus;
    std::vector<LatencyResult> results(binaries.size());
    std::vector<Controller> controllers(binaries.size());
    bool started = true;
    for (std::size_t i = 0; i < binaries.size(); ++i) {
        if (!start(controllers[i], binaries[i], options.realClock, results[i].error)) {
            started = false;
        } else {
            cpus.place(controllers[i].pid);
        }
    }
    for (std::size_t i = 0; started && i < binaries.size(); ++i) {
        if (!waitForText(controllers[i], StartUpDone, 0, StartUpTimeout_ms, false, nullptr)) {
            results[i].error = "no start-up output";
            started = false;
        }
    }
    if (started) {
        // Only the controller being measured runs.
        for (std::size_t i = 1; i < controllers.size(); ++i) kill(controllers[i].pid, SIGSTOP);
        for (std::size_t i = 0; i < controllers.size(); ++i) {
            Controller& c = controllers[i];
            kill(c.pid, SIGCONT);
            measureIdle(c, options.idleSeconds, results[i]);
            LatencyResult& r = results[i];
            r.ok = measureCommands(c, options.commands, IdleGap_us, IdleGapSpread_us, r.latency_us,
                                   r) &&
                   measureCommands(c, options.backToBackCommands, 0, 0, r.backToBack_us, r);
            finish(c);
        }
    }
    for (Controller& c : controllers) finish(c);
    return results;
}

}  // namespace bench
