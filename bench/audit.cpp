#include "audit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "probe.h"

namespace bench {

const char* const StraceMissing = "strace not available";

namespace {

constexpr int AuditShortMoves = 20;

struct Variant {
    const char* key;
    Impl impl;
    bool realTime;
};
constexpr Variant Variants[] = {
    {"baseline", Impl::Baseline, false},
    {"product", Impl::Product, true},
    {"fallback", Impl::Product, false},
};

void auditNote(const std::string& text) {
    if (::write(-1, text.data(), text.size()) < 0) return;
}

bool isSleep(const std::string& name) {
    return name == "clock_nanosleep" || name == "nanosleep" || name == "ppoll";
}

}  // namespace

int runAuditChild(int size) {
    for (const Variant& v : Variants) {
        realTimeAllowed = v.realTime;
        for (int kind = 0; kind < MoveKindCount; ++kind) {
            const int moves = std::min(AuditShortMoves, movesOf(static_cast<MoveKind>(kind), size));
            for (int i = 0; i < moves; ++i) {
                const Pose m = prepare(static_cast<MoveKind>(kind), i, size);
                auditNote(std::string("bench-audit-move ") + v.key + " " + MoveKeys[kind]);
                AuditCounts counts;
                runMove(v.impl, m, true, nullptr, &counts);
                auditNote("bench-audit-counts " + std::to_string(counts.pulses) + " " +
                          std::to_string(counts.tilts) + " " + std::to_string(counts.servos) + " " +
                          std::to_string(counts.pinWrites) + " " + std::to_string(counts.pinCalls));
            }
        }
    }
    realTimeAllowed = true;
    return 0;
}

bool runAudit(const std::string& self, bool smoke, AuditResult& out, std::string& error) {
    char path[] = "/tmp/cablerig-bench-strace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        error = "mkstemp failed";
        return false;
    }
    close(fd);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<const char*> argv = {"strace", "-qq", "-s",         "128",
                                         "-o",     path,  self.c_str(), "--audit-child"};
        if (smoke) argv.push_back("--smoke");
        argv.push_back(nullptr);
        execvp("strace", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error =
            WIFEXITED(status) && WEXITSTATUS(status) == 127 ? StraceMissing : "audit run failed";
        unlink(path);
        return false;
    }
    std::ifstream in(path);
    std::string line, key;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("write(-1, \"bench-") == 0) {
            if (line.find("bench-audit-move ") != std::string::npos) {
                const std::size_t a = line.find("move ") + 5;
                const std::size_t b = line.find('"', a);
                key = line.substr(a, b - a);
                std::replace(key.begin(), key.end(), ' ', '/');
                out[key];
            } else if (line.find("bench-timed-start") != std::string::npos) {
                inside = true;
                ++out[key].windows;
            } else if (line.find("bench-timed-end") != std::string::npos) {
                inside = false;
            } else if (line.find("bench-audit-counts ") != std::string::npos) {
                unsigned long long pulses = 0, tilts = 0, servos = 0, writes = 0, calls = 0;
                std::sscanf(line.c_str() + line.find("counts ") + 7, "%llu %llu %llu %llu %llu",
                            &pulses, &tilts, &servos, &writes, &calls);
                out[key].counts.pinWrites += writes;
                out[key].counts.pinCalls += calls;
                out[key].counts.pulses += pulses;
                out[key].counts.tilts += tilts;
                out[key].counts.servos += servos;
                inside = false;
            }
            continue;
        }
        if (!inside) continue;
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line[0] == '-' || line[0] == '+') {
            continue;
        }
        ++out[key].syscalls[line.substr(0, paren)];
    }
    unlink(path);
    return true;
}

std::string auditVerdict(const std::string& key, const AuditWindow& w, bool& met) {
    std::uint64_t sleeps = 0, other = 0;
    for (const auto& [name, n] : w.syscalls) (isSleep(name) ? sleeps : other) += n;
    const std::string variant = key.substr(0, key.find('/'));
    const std::uint64_t steps = w.counts.pulses + w.counts.tilts + w.counts.servos;
    // The window ends at the reading of the last pass, before that pass's
    // steps: its wait is one more than the steps counted.
    if (variant == "product") {
        met = other == 0 && sleeps <= steps + 1;
        return met ? "ok, sleeps only, at most one per step slot"
                   : "NO: expected sleeps only, at most one per step slot";
    }
    if (variant == "fallback") {
        met = sleeps + other == 0;
        return met ? "ok, none (spins)" : "NO: expected none";
    }
    met = true;
    return "";
}

}  // namespace bench
