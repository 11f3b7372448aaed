#include "web/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pendant {

namespace {

constexpr int ExitSignalBase = 128;
constexpr long WaitPoll_ns = 20L * 1000 * 1000;
constexpr double NanosPerSecond = 1e9;

double monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / NanosPerSecond;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outputFile, std::string& error, bool pipeInput) {
    Child child;
    if (argv.empty()) {
        error = "no program";
        return child;
    }
    int pipeFds[2] = {-1, -1};
    if (outputFile.empty() && pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return child;
    }
    int inputFds[2] = {-1, -1};
    if (pipeInput && pipe2(inputFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : pipeFds) {
            if (fd >= 0) close(fd);
        }
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (outputFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The pendant blocks its stop signals in every thread (a signal thread
    // waits for them); the child gets them back, and their default actions.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> environment = pointers(env);
    pid_t pid = -1;
    const bool search = argv[0].find('/') == std::string::npos;
    const int failed = search
                           ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(),
                                          env.empty() ? environ : environment.data())
                           : posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(),
                                         env.empty() ? environ : environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (inputFds[0] >= 0) close(inputFds[0]);
    if (failed != 0) {
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        if (inputFds[1] >= 0) close(inputFds[1]);
        error = "cannot start " + argv[0] + ": " + std::strerror(failed);
        return child;
    }
    child.pid = pid;
    child.output = pipeFds[0];
    child.input = inputFds[1];
    return child;
}

int waitProgram(pid_t pid, double timeout_s) {
    const double deadline = monotonic_s() + timeout_s;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, timeout_s > 0 ? WNOHANG : 0);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return ExitSignalBase + WTERMSIG(status);
            continue;
        }
        if (done < 0 && errno != EINTR) return -1;
        if (timeout_s > 0 && monotonic_s() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        const timespec pause{0, WaitPoll_ns};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace pendant
