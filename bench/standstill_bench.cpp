// The standstill benchmark (docs/step-timing.md, "The standstill before a
// move"): how long the machine stands still before a move and between two
// records of a replay, with the state file kept and without it
// (CABLERIG_SIM_STATE_FILE=off), on the plain file system and on one whose
// every flush takes 20 ms, as an SD card's does (bench/slow_flush.c, loaded
// with LD_PRELOAD). cablerig-sim runs at real pace after its start-up, with
// its trace line-buffered:
//   * before a move: from the rename of a command file (X,200 or X,-200,
//     each 200 ms after the last one's end, so that the state file has
//     saved the machine standing still) to the first step pulse of its move,
//     as this program sees the trace grow, spinning on a CPU of its own;
//   * between records: in the trace's own clock, from the last step pulse of
//     one record's move to the first of the next's; after a record of 1 s
//     dwell, less that second.
// Each figure takes in what every configuration shares (the wake-up of the
// idle wait, the status's write at a command's taking, the move's planning
// and printout, its first slot 500 us after its clock starts); the
// comparison is what keeping the state file adds. The four controllers run
// side by side and take turns, a command or a replay each, the others
// stopped meanwhile (SIGSTOP), so that each meets the same drift of a shared
// machine.
// The bound: no more than 2 ms above the state file off, in the median and
// the 95th percentile, on both file systems.
//
//   standstill_bench [--smoke] [--json FILE]
//
// Exit status 0 whatever the figures, 3 when a part did not run.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"

namespace {

constexpr int ExitBroken = 3;
constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* StagingFile = ".bench-command";
constexpr const char* StatusFile = "CablerigStatus.json";
constexpr const char* TraceFile = "trace";
constexpr std::uint64_t NsPerUs = 1000;
constexpr std::uint64_t UsPerS = 1000000;
constexpr double Bound_us = 2000.0;
// A command after the last one has ended and the machine has stood still
// this long (us): the state file has saved it standing still by then
// (StandStillSave_us), so the move's own record is written before it steps.
constexpr useconds_t CommandGap_us = 200000;
constexpr int StartUpTimeout_ms = 30000;
constexpr int CommandTimeout_ms = 20000;
constexpr int ReplayTimeout_ms = 300000;
constexpr int DwellRecord_s = 1;
constexpr const char* Moves[] = {"X,200\r", "X,-200\r"};
constexpr const char* RecordA =
    "    200,       0,       0,      90,      90,      90,        %d;\n";
constexpr const char* RecordB =
    "      0,       0,       0,      90,      90,      90,        %d;\n";

struct Config {
    const char* name;
    bool stateFile;
    bool slowFlush;
};
constexpr Config Configs[] = {
    {"state file off, plain flush", false, false},
    {"state file on, plain flush", true, false},
    {"state file off, 20 ms flush", false, true},
    {"state file on, 20 ms flush", true, true},
};
constexpr int ConfigCount = sizeof Configs / sizeof Configs[0];

struct Sizes {
    int commands;
    int replays;       // each of quickRecords records, then dwellRecords
    int quickRecords;  // records without a dwell
    int dwellRecords;  // records of DwellRecord_s
};
constexpr Sizes Full = {100, 10, 16, 4};
constexpr Sizes Smoke = {2, 1, 3, 0};

struct Summary {
    std::size_t n = 0;
    double median = 0, p95 = 0, max = 0;
};

// Nearest-rank percentiles.
Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const auto rank = [&](double p) {
        const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[k == 0 ? 0 : k - 1];
    };
    s.median = rank(0.5);
    s.p95 = rank(0.95);
    s.max = v.back();
    return s;
}

struct Result {
    std::string error;  // empty when the run went through
    std::vector<double> before_us, between_us, afterDwell_us;
};

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename Done>
bool waitFor(int timeout_ms, const Done& done) {
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(timeout_ms) * 1000000u;
    while (!done()) {
        if (now_ns() > deadline) return false;
        usleep(1000);
    }
    return true;
}

void removeTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// The benchmark keeps its first CPU for its spin; the controller gets the
// others, so that it is never woken onto the spinning CPU.
struct Cpus {
    cpu_set_t before{};
    cpu_set_t others{};
    bool apart = false;
    Cpus() {
        if (sched_getaffinity(0, sizeof before, &before) != 0 || CPU_COUNT(&before) < 2) return;
        CPU_ZERO(&others);
        std::size_t mine = CPU_SETSIZE;
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &before)) continue;
            if (mine == CPU_SETSIZE) {
                mine = cpu;
            } else {
                CPU_SET(cpu, &others);
            }
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(mine, &one);
        apart = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~Cpus() {
        if (apart) sched_setaffinity(0, sizeof before, &before);
    }
    Cpus(const Cpus&) = delete;
    Cpus& operator=(const Cpus&) = delete;
};

struct Controller {
    std::string dir;
    pid_t pid = -1;
    std::string path(const char* name) const { return dir + "/" + name; }
};

bool start(Controller& c, const Config& config, const std::string& shim, const Cpus& cpus,
           std::string& error) {
    char pattern[] = "/tmp/cablerig-standstill-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    c.dir = pattern;
    c.pid = fork();
    if (c.pid < 0) {
        error = "fork failed";
        return false;
    }
    if (c.pid == 0) {
        if (chdir(c.dir.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("CABLERIG_SIM_CLOCK", "real-after-start-up", 1);
        setenv("CABLERIG_SIM_TRACE", TraceFile, 1);
        unsetenv("CABLERIG_SIM_FAIL");
        if (config.stateFile) {
            unsetenv("CABLERIG_SIM_STATE_FILE");
        } else {
            setenv("CABLERIG_SIM_STATE_FILE", "off", 1);
        }
        if (config.slowFlush) {
            setenv("LD_PRELOAD", shim.c_str(), 1);
        } else {
            unsetenv("LD_PRELOAD");
        }
        signal(SIGINT, SIG_DFL);
        execl(CABLERIG_SIM_PATH, CABLERIG_SIM_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (cpus.apart) sched_setaffinity(c.pid, sizeof cpus.others, &cpus.others);
    const bool idle = waitFor(StartUpTimeout_ms, [&] {
        return readAll(c.path(StatusFile)).find("\"state\": \"idle\"") != std::string::npos;
    });
    if (!idle) error = "no start-up";
    return idle;
}

void stop(Controller& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGINT);
        int status = 0;
        const bool ended =
            waitFor(CommandTimeout_ms, [&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; });
        if (!ended) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
        }
        c.pid = -1;
    }
    if (!c.dir.empty()) removeTree(c.dir);
    c.dir.clear();
}

// A winch's step pulse in a trace line ("7200501 digitalWrite 25 1"): its time.
bool stepPulse(const std::string& line, std::uint64_t& t_us) {
    unsigned long long t = 0;
    int pin = 0;
    int level = 0;
    if (std::sscanf(line.c_str(), "%llu digitalWrite %d %d", &t, &pin, &level) != 3) return false;
    if (level != 1 || (pin != Winch1StepPin && pin != Winch2StepPin && pin != Winch3StepPin)) {
        return false;
    }
    t_us = t;
    return true;
}

// Renames a command into place and spins on the trace until the first step
// pulse after it: the time from the rename to it (us).
bool timeToFirstStep(const Controller& c, const char* command, double& standstill_us,
                     std::string& error) {
    {
        std::ofstream out(c.path(StagingFile), std::ios::binary | std::ios::trunc);
        out << command;
    }
    const int trace = open(c.path(TraceFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (trace < 0 || lseek(trace, 0, SEEK_END) < 0) {
        error = "cannot read the trace";
        if (trace >= 0) close(trace);
        return false;
    }
    const std::uint64_t t0 = now_ns();
    if (rename(c.path(StagingFile).c_str(), c.path(CommandFile).c_str()) != 0) {
        error = "rename failed";
        close(trace);
        return false;
    }
    std::string pending;
    char buffer[8192];
    const std::uint64_t deadline = t0 + static_cast<std::uint64_t>(CommandTimeout_ms) * 1000000u;
    bool seen = false;
    while (!seen && now_ns() < deadline) {
        const ssize_t n = read(trace, buffer, sizeof buffer);
        if (n <= 0) continue;
        const std::uint64_t t1 = now_ns();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            std::uint64_t ignored = 0;
            if (stepPulse(pending.substr(start, end - start), ignored)) {
                standstill_us = static_cast<double>(t1 - t0) / NsPerUs;
                seen = true;
                break;
            }
            start = end + 1;
        }
        pending.erase(0, start);
    }
    close(trace);
    if (!seen) {
        error = "no step after a command";
        return false;
    }
    return true;
}

bool waitEnded(const Controller& c, int timeout_ms) {
    return waitFor(timeout_ms, [&] {
        return access(c.path(CommandFile).c_str(), F_OK) != 0 &&
               readAll(c.path(StatusFile)).find("\"state\": \"idle\"") != std::string::npos;
    });
}

// The steps of each move, in order, from the controller's printout of its
// cable differences ("length1New - length1 = 145.000000, ...").
std::vector<std::uint64_t> stepsPerMove(const std::string& output) {
    std::vector<std::uint64_t> moves;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        double d[3] = {};
        if (std::sscanf(line.c_str(),
                        "length1New - length1 = %lf, length2New - length2 = %lf, length3New - "
                        "length3 = %lf",
                        &d[0], &d[1], &d[2]) == 3) {
            moves.push_back(static_cast<std::uint64_t>(std::fabs(d[0]) + std::fabs(d[1]) +
                                                       std::fabs(d[2]) + 0.5));
        }
    }
    return moves;
}

// The standstills between the records of each replay, from the trace's
// step pulses counted move by move: the replays are the run's last moves,
// replays[r][k] the dwell after record k of replay r, taken off.
bool betweenRecords(const Controller& c, const std::vector<std::vector<int>>& replays, Result& r) {
    const std::vector<std::uint64_t> steps = stepsPerMove(readAll(c.path("out")));
    std::vector<std::uint64_t> pulses;
    std::istringstream in(readAll(c.path(TraceFile)));
    std::string line;
    while (std::getline(in, line)) {
        std::uint64_t t = 0;
        if (stepPulse(line, t)) pulses.push_back(t);
    }
    std::uint64_t total = 0;
    for (std::uint64_t s : steps) total += s;
    std::size_t records = 0;
    for (const auto& dwells : replays) records += dwells.size();
    if (total != pulses.size() || steps.size() < records) {
        r.error = "the trace's step pulses do not add up to the moves printed";
        return false;
    }
    std::vector<std::uint64_t> first, last;
    std::size_t at = 0;
    for (std::uint64_t s : steps) {
        first.push_back(s > 0 ? pulses[at] : 0);
        at += s;
        last.push_back(s > 0 ? pulses[at - 1] : 0);
    }
    std::size_t m = steps.size() - records;
    for (const auto& dwells : replays) {
        // The first record of a replay moves nothing (the last one ended
        // there); it counts from the second on.
        for (std::size_t k = 0; k + 1 < dwells.size(); ++k) {
            if (k > 0 || steps[m] > 0) {
                const double gap_us = static_cast<double>(first[m + k + 1]) -
                                      static_cast<double>(last[m + k]) -
                                      static_cast<double>(dwells[k]) * UsPerS;
                (dwells[k] > 0 ? r.afterDwell_us : r.between_us).push_back(gap_us);
            }
        }
        m += dwells.size();
    }
    return true;
}

// The positions file of one replay: records back and forth in X, each with
// its dwell; dwells gets them in order.
std::string positionsFile(int quick, int dwelling, std::vector<int>& dwells) {
    std::string positions = "# the standstill benchmark: back and forth in X\n";
    dwells.clear();
    for (int k = 0; k < quick + dwelling; ++k) {
        const int dwell = k < quick ? 0 : DwellRecord_s;
        char record[128];
        std::snprintf(record, sizeof record, k % 2 == 0 ? RecordA : RecordB, dwell);
        positions += record;
        dwells.push_back(dwell);
    }
    return positions;
}

// Every configuration's controller runs from the start, and they take turns,
// one command or one replay at a time, while the others are stopped
// (SIGSTOP): each figure meets the same drift of a shared machine, and no
// other controller's thread runs beside the one measured.
void runAll(const Sizes& size, const std::string& shim, Result (&results)[ConfigCount]) {
    const Cpus cpus;
    Controller c[ConfigCount];
    std::vector<int> dwells;
    for (int i = 0; i < ConfigCount; ++i) {
        if (!start(c[i], Configs[i], shim, cpus, results[i].error)) continue;
        kill(c[i].pid, SIGSTOP);
    }
    const auto each = [&](const auto& step) {
        for (int i = 0; i < ConfigCount; ++i) {
            if (!results[i].error.empty()) continue;
            kill(c[i].pid, SIGCONT);
            step(i);
            kill(c[i].pid, SIGSTOP);
        }
    };
    for (int n = 0; n < size.commands; ++n) {
        each([&](int i) {
            usleep(CommandGap_us);
            double standstill_us = 0;
            if (!timeToFirstStep(c[i], Moves[n % 2], standstill_us, results[i].error)) return;
            results[i].before_us.push_back(standstill_us);
            if (!waitEnded(c[i], CommandTimeout_ms)) results[i].error = "a command did not end";
        });
    }
    // Each replay's records without a dwell, then those with one: every
    // round meets the machine as it is then, in every configuration.
    std::vector<std::vector<int>> replayDwells;
    const std::string positions = positionsFile(size.quickRecords, size.dwellRecords, dwells);
    for (int round = 0; round < size.replays; ++round) {
        replayDwells.push_back(dwells);
        each([&](int i) {
            {
                std::ofstream out(c[i].path("coordinates.rig"), std::ios::binary | std::ios::trunc);
                out << positions;
            }
            std::ofstream(c[i].path(StagingFile), std::ios::binary) << "REPLAY\r";
            if (rename(c[i].path(StagingFile).c_str(), c[i].path(CommandFile).c_str()) != 0 ||
                !waitEnded(c[i], ReplayTimeout_ms)) {
                results[i].error = "a replay did not end";
            }
        });
    }
    for (int i = 0; i < ConfigCount; ++i) {
        if (c[i].pid > 0) kill(c[i].pid, SIGCONT);
        if (results[i].error.empty()) {
            kill(c[i].pid, SIGINT);
            int status = 0;
            waitpid(c[i].pid, &status, 0);
            c[i].pid = -1;
            betweenRecords(c[i], replayDwells, results[i]);
        }
        stop(c[i]);
    }
}

std::string shimPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    std::string self = buffer;
    return self.substr(0, self.rfind('/') + 1) + "libcablerig_slow_flush.so";
}

void printSummary(FILE* out, const char* what, const Summary& s) {
    std::fprintf(out, "  %-34s n=%-4zu median %8.0f us  p95 %8.0f us  max %8.0f us\n", what, s.n,
                 s.median, s.p95, s.max);
}

void jsonSummary(std::string& json, const char* name, const Summary& s) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "\"%s\": {\"n\": %zu, \"median_us\": %.0f, \"p95_us\": %.0f, \"max_us\": %.0f}",
                  name, s.n, s.median, s.p95, s.max);
    json += text;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string jsonPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--json" && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: standstill_bench [--smoke] [--json FILE]\n");
            return 2;
        }
    }
    const Sizes& size = smoke ? Smoke : Full;
    const std::string shim = shimPath();
    if (access(shim.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "standstill_bench: no %s\n", shim.c_str());
        return ExitBroken;
    }
    Result results[ConfigCount];
    runAll(size, shim, results);
    std::string broken;
    std::string json = "{\n  \"smoke\": " + std::string(smoke ? "true" : "false") +
                       ",\n  \"bound_us\": 2000,\n  \"configs\": [\n";
    std::printf("standstill benchmark: cablerig-sim at real pace%s\n",
                smoke ? " (smoke run: the figures mean nothing)" : "");
    Summary figures[ConfigCount][3];
    for (int i = 0; i < ConfigCount; ++i) {
        const Result& r = results[i];
        std::printf("%s\n", Configs[i].name);
        if (!r.error.empty()) {
            std::printf("  did not run: %s\n", r.error.c_str());
            broken += std::string(Configs[i].name) + ": " + r.error + "; ";
        }
        figures[i][0] = summarize(r.before_us);
        figures[i][1] = summarize(r.between_us);
        figures[i][2] = summarize(r.afterDwell_us);
        printSummary(stdout, "before a move (from the rename)", figures[i][0]);
        printSummary(stdout, "between records", figures[i][1]);
        printSummary(stdout, "between records, after a 1 s dwell", figures[i][2]);
        json += std::string(i == 0 ? "" : ",\n") + "    {\"name\": \"" + Configs[i].name +
                "\", \"state_file\": " + (Configs[i].stateFile ? "true" : "false") +
                ", \"flush_delay_us\": " + (Configs[i].slowFlush ? "20000" : "0") + ", ";
        jsonSummary(json, "before_move", figures[i][0]);
        json += ", ";
        jsonSummary(json, "between_records", figures[i][1]);
        json += ", ";
        jsonSummary(json, "after_dwell", figures[i][2]);
        json += "}";
    }
    json += "\n  ],\n  \"bound_met\": ";
    // The state file's cost: on against off, on each file system.
    bool met = true;
    std::printf("the state file's cost (on - off), bound %.0f us in the median and p95:\n",
                Bound_us);
    const char* const Parts[] = {"before a move", "between records", "after a dwell"};
    for (int off : {0, 2}) {
        const int on = off + 1;
        for (int part = 0; part < 3; ++part) {
            if (figures[on][part].n == 0 || figures[off][part].n == 0) continue;
            const double median = figures[on][part].median - figures[off][part].median;
            const double p95 = figures[on][part].p95 - figures[off][part].p95;
            const bool within = median <= Bound_us && p95 <= Bound_us;
            if (!smoke) met = met && within;
            std::printf("  %-16s %-14s median %+7.0f us  p95 %+7.0f us  %s\n",
                        Configs[on].slowFlush ? "20 ms flush" : "plain flush", Parts[part], median,
                        p95,
                        smoke    ? ""
                        : within ? "met"
                                 : "MISSED");
        }
    }
    json += std::string(met ? "true" : "false") + ",\n  \"broken\": \"" + broken + "\"\n}\n";
    if (!jsonPath.empty()) {
        std::ofstream out(jsonPath);
        out << json;
        if (!out) {
            std::fprintf(stderr, "standstill_bench: cannot write %s\n", jsonPath.c_str());
            return 1;
        }
    }
    return broken.empty() ? 0 : ExitBroken;
}
