// Programs the pendant starts (journalctl for the console, cablerig-dryrun
// for the picture): always an argument vector handed to posix_spawn, never
// a shell, in a process group of their own so that a timeout ends the
// program and whatever it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pendant {

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of its standard output and error, when piped
    int input = -1;   // write end of its standard input, when piped
};

// Starts argv[0] (a path, not looked up on PATH unless it has no slash) with
// argv and environment env (NAME=VALUE; empty: this process's). Its standard
// input is /dev/null, or with pipeInput a pipe whose write end is
// Child::input; its standard output and error go to outputFile, or, when
// that is "", into a pipe whose read end is Child::output. pid -1 and error
// set when it cannot start.
Child spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outputFile, std::string& error, bool pipeInput = false);

// Waits for the child at most timeout_s seconds (0: for ever); at the
// timeout its process group is killed. Returns its exit status, 128 + n for
// a signal n, or -1 when it timed out.
int waitProgram(pid_t pid, double timeout_s);

}  // namespace pendant
