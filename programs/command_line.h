// What cablerig-send, cablerig-web and cablerig-info share on their command
// lines: --version, how a usage error is said, and getopt_long's two refusals (with opterr = 0 and
// an optstring that begins with ':', so the programs say them).
#pragma once

#include <cstdio>
#include <string>

#include "common/version.h"

namespace commandline {

// Exit status of a usage error.
constexpr int ExitUsage = 2;

// Says "PROGRAM: MESSAGE" and where the help is on standard error; returns
// ExitUsage.
inline int usageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                 message.c_str(), program);
    return ExitUsage;
}

// getopt_long returned opt for the option given (argv[optind - 1]) and took
// it: ':' for a missing argument, anything else for an unknown option.
// Returns ExitUsage.
inline int optionError(const char* program, int opt, const char* given) {
    return usageError(program, opt == ':' ? std::string("option ") + given + " needs an argument"
                                          : std::string("unknown option ") + given);
}

// --version: "PROGRAM VERSION" on standard output; returns 0.
inline int printVersion(const char* program) {
    std::printf("%s %s\n", program, cablerigVersion());
    return 0;
}

}  // namespace commandline
