// cablerig-send: hands commands to a running controller through its command
// file, one at a time, as docs/protocol.md ("Writing a command") tells a
// writer to: each line is written into a temporary file and renamed onto the
// command file without replacing one still waiting, and the next is placed
// once the controller has deleted the file.
//
// Before anything is sent, every command is read with the controller's own
// parser (commands/parse.h); one that would run differently from what was
// typed is refused, unless --raw.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "common/config.h"

namespace {

constexpr const char* Program = "cablerig-send";

constexpr int ExitTaken = 0;
constexpr int ExitNotTaken = 1;
constexpr int ExitUsage = 2;
constexpr int ExitRefused = 3;
constexpr int ExitFileError = 4;
constexpr int ExitSignalBase = 128;  // shell convention: 128 + signal number

constexpr double DefaultTimeout_s = 60.0;
// How often the command file is looked at while waiting: short against a
// move's duration, long enough to cost nothing.
constexpr long PollInterval_ns = 10L * 1000 * 1000;
constexpr long NanosPerSecond = 1000L * 1000 * 1000;
// Mode of the command file before the umask, as a shell's ">" would create
// it: the controller takes only a file it may write.
constexpr mode_t CommandFileMode = 0666;

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';

const char* const Usage =
    "Usage: cablerig-send [OPTION]... COMMAND...\n"
    "Hand each COMMAND to the cablerig controller through its command file\n"
    "CablerigCommands.txt, one at a time: the command is written atomically,\n"
    "ended by a carriage return, and the next one is sent once the controller\n"
    "has deleted the file (that is, the command has run).\n"
    "\n"
    "Commands (keywords are case-sensitive; N is a signed 32-bit integer):\n"
    "  INIT                      move home, servos at 90 degrees\n"
    "  X,N  Y,N  Z,N             relative move by N steps (82.3 steps per mm)\n"
    "  Servo3,N Servo4,N Servo5,N  turn a servo by N degrees\n"
    "  P1,N  P2,N                jog a tilt motor N steps, then call it zero\n"
    "  M1,N  M2,N  M3,N          jog a winch N steps, then call it home\n"
    "  STORE  DELETEALL  REPLAY  record, forget, replay coordinates.rig\n"
    "\n"
    "A command the controller would read differently from what was typed is\n"
    "refused and nothing at all is sent: a second keyword, a keyword not at\n"
    "the start, a missing number, text after the number or keyword, a number\n"
    "beyond 32 bits, a carriage return or line feed inside, 1000 bytes or more.\n"
    "\n"
    "Options:\n"
    "  -C, --directory=DIR  the controller's working directory (default: the\n"
    "                       current directory); DIR must be writable, and the\n"
    "                       controller's user must be able to write the command file\n"
    "                       (mode 0666 less the umask, as a shell creates it)\n"
    "  -t, --timeout=S      seconds to wait for each command to be taken, its\n"
    "                       run included (default 60; 0 waits for ever); give\n"
    "                       a long replay enough\n"
    "      --raw            send the commands exactly as given, unchecked\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Exit status:\n"
    "  0    every command was taken\n"
    "  1    a command was not taken in time: no controller runs in DIR, or it\n"
    "       is still busy; its file was removed, later commands were not sent\n"
    "  2    usage error\n"
    "  3    a command was refused; nothing was sent\n"
    "  4    the command file could not be written (DIR missing, not writable)\n"
    "  128+n  stopped by signal n (130 for Ctrl-C); the command file not yet\n"
    "       deleted by the controller was removed\n";

volatile sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int signum) {
    stopSignal = signum;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the poll's sleep ends at once
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) sigaction(signum, &action, nullptr);
}

// The command as the user typed it, for messages: quoted, control bytes
// escaped so a carriage return does not garble the terminal.
std::string shown(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// White space that strtol skips before a number (C locale), carriage return
// and line feed excepted: those are refused on their own.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// What the controller would run for this line, e.g. "X, with 100, then INIT".
std::string describe(const ParsedLine& line) {
    std::string out;
    for (int i = 0; i < line.count; ++i) {
        if (i > 0) out += ", then ";
        out += keywordText(line.keywords[i]);
        if (keywordTakesNumber(line.keywords[i])) {
            out += " with " + std::to_string(line.numbers[i]);
        }
    }
    return out;
}

std::string keywordList() {
    std::string out;
    for (int k = 0; k < KeywordCount; ++k) {
        if (k > 0) out += ' ';
        out += keywordText(static_cast<Keyword>(k));
        if (keywordTakesNumber(static_cast<Keyword>(k))) out += 'N';
    }
    return out;
}

// Why the controller would read text differently from what it says, or an
// empty string when it reads it exactly as typed.
std::string judge(const std::string& text) {
    if (text.find(CarriageReturn) != std::string::npos) {
        return "it holds a carriage return: the controller's line ends at the first one";
    }
    if (text.find(LineFeed) != std::string::npos) {
        return "it holds a line feed: the controller does not end a line there but reads "
               "all parts as one line";
    }
    // The controller takes at most CommandLineMax bytes, the carriage
    // return included.
    if (text.size() + 1 > CommandLineMax) {
        return "it is " + std::to_string(text.size()) + " bytes long: the controller reads only " +
               std::to_string(CommandLineMax) + " bytes of a line, its carriage return included";
    }
    const std::string line = text + CarriageReturn;
    const ParsedLine read = parseCommandLine(line.c_str());
    if (read.count == 0) {
        return "it holds no keyword, so the controller would do nothing; the keywords "
               "(case-sensitive) are " +
               keywordList();
    }
    if (read.count > 1) {
        return "it holds " + std::to_string(read.count) + " keywords: the controller would run " +
               describe(read);
    }
    const Keyword keyword = read.keywords[0];
    const std::string word = keywordText(keyword);
    if (text.compare(0, word.size(), word) != 0) {
        return "the keyword " + word + " is not at the start: the controller would run " +
               describe(read) + ", reading the number at byte " + std::to_string(word.size()) +
               " of the line";
    }
    std::size_t at = word.size();
    if (!keywordTakesNumber(keyword)) {
        while (at < text.size() && isBlank(text[at])) ++at;
        if (at < text.size()) {
            return "the controller ignores the text after " + word + " (" +
                   shown(text.substr(word.size())) + ")";
        }
        return "";
    }
    // The number as the controller's own reader takes it, at the keyword's
    // offset; CR and LF were refused above, so its white space is blanks.
    const NumberScan number = scanNumber(text.c_str() + word.size());
    if (!number.digits) {
        return "no number follows " + word + ": the controller would read 0 (write " + word +
               "0 if that is meant)";
    }
    const std::size_t digitsEnd = static_cast<std::size_t>(number.end - text.c_str());
    at = digitsEnd;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at < text.size()) {
        return "the controller ignores the text after the number (" +
               shown(text.substr(digitsEnd)) + ")";
    }
    if (number.beyond32) {
        return "the number is beyond the 32-bit range: the controller would read " +
               std::to_string(read.numbers[0]);
    }
    // The dispatch reads the number with the same reader at the same offset.
    if (read.numbers[0] != number.value) {
        return "the controller would read the number as " + std::to_string(read.numbers[0]);
    }
    return "";
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NanosPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void pollPause() {
    const timespec pause{0, PollInterval_ns};
    nanosleep(&pause, nullptr);  // a stop signal ends it early; the caller looks
}

// A deadline in monotonic nanoseconds; none when the timeout is 0.
struct Deadline {
    bool unlimited;
    std::uint64_t at_ns;
    bool passed() const { return !unlimited && monotonic_ns() >= at_ns; }
};

Deadline deadlineAfter(double timeout_s) {
    if (timeout_s == 0.0) return Deadline{true, 0};
    return Deadline{false, monotonic_ns() + static_cast<std::uint64_t>(timeout_s * NanosPerSecond)};
}

struct FileId {
    dev_t device;
    ino_t inode;
};

// True while path names the very file we wrote.
bool stillOurs(const std::string& path, const FileId& ours) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return st.st_dev == ours.device && st.st_ino == ours.inode;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

enum class Outcome { Taken, NotTaken, Busy, FileError, Stopped };

struct Sender {
    std::string directory;
    std::string commandPath;
    double timeout_s;

    void fail(const std::string& what, int error) const {
        std::fprintf(stderr, "%s: %s: %s\n", Program, what.c_str(), std::strerror(error));
    }

    // Writes bytes into a new temporary file next to the command file.
    bool writeTemporary(const std::string& bytes, std::string& tempPath, FileId& id) const {
        std::string name = directory + "/.CablerigCommands.txt.XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            fail("cannot create a file in " + directory, errno);
            return false;
        }
        tempPath = name;
        bool ok = fchmod(fd, CommandFileMode & ~currentUmask()) == 0;
        int error = ok ? 0 : errno;
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        struct stat st {};
        if (ok && fstat(fd, &st) != 0) {
            ok = false;
            error = errno;
        }
        if (close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            fail("cannot write " + tempPath, error);
            unlink(tempPath.c_str());
            return false;
        }
        id = FileId{st.st_dev, st.st_ino};
        return true;
    }

    // Moves the temporary file onto the command file without replacing one
    // that is already there. Returns 0, or EEXIST while another command file
    // waits, or another errno.
    static int placeNoReplace(const std::string& from, const std::string& to) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without RENAME_NOREPLACE: a hard link is just as
        // atomic and fails with EEXIST as well.
        if (link(from.c_str(), to.c_str()) != 0) return errno;
        unlink(from.c_str());
        return 0;
    }

    Outcome send(const std::string& command) const {
        std::string tempPath;
        FileId id{};
        if (!writeTemporary(command + CarriageReturn, tempPath, id)) return Outcome::FileError;
        const Deadline deadline = deadlineAfter(timeout_s);

        for (;;) {
            const int error = placeNoReplace(tempPath, commandPath);
            if (error == 0) break;
            if (error != EEXIST) {
                fail("cannot place " + commandPath, error);
                unlink(tempPath.c_str());
                return Outcome::FileError;
            }
            if (stopSignal != 0 || deadline.passed()) {
                unlink(tempPath.c_str());
                return stopSignal != 0 ? Outcome::Stopped : Outcome::Busy;
            }
            pollPause();
        }

        while (stillOurs(commandPath, id)) {
            if (stopSignal != 0 || deadline.passed()) {
                // Take back the command that nobody took, so that it does not
                // run later, unexpectedly, when a controller starts.
                if (stillOurs(commandPath, id)) unlink(commandPath.c_str());
                return stopSignal != 0 ? Outcome::Stopped : Outcome::NotTaken;
            }
            pollPause();
        }
        return Outcome::Taken;
    }
};

std::string secondsText(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                 message.c_str(), Program);
    return ExitUsage;
}

bool parseTimeout(const char* text, double& timeout_s) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.0) {
        return false;
    }
    // Beyond a year the deadline arithmetic would only lose meaning.
    constexpr double LongestTimeout_s = 365.0 * 24 * 3600;
    if (value > LongestTimeout_s) return false;
    timeout_s = value;
    return true;
}

enum LongOnly { OptionRaw = 1000 };

}  // namespace

int main(int argc, char** argv) {
    std::string directory = ".";
    double timeout_s = DefaultTimeout_s;
    bool raw = false;

    const option longOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"timeout", required_argument, nullptr, 't'},
        {"raw", no_argument, nullptr, OptionRaw},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below say more
    for (;;) {
        const int opt = getopt_long(argc, argv, ":C:t:h", longOptions, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 'C':
                directory = optarg;
                if (directory.empty()) return usageError("-C needs a directory");
                break;
            case 't':
                if (!parseTimeout(optarg, timeout_s)) {
                    return usageError("invalid timeout '" + std::string(optarg) +
                                      "': give seconds, 0 or more");
                }
                break;
            case OptionRaw:
                raw = true;
                break;
            case 'h':
                std::fputs(Usage, stdout);
                return ExitTaken;
            case ':':
                return usageError(std::string("option ") + argv[optind - 1] + " needs an argument");
            default:
                return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) return usageError("no command given");
    const std::vector<std::string> commands(argv + optind, argv + argc);

    if (!raw) {
        bool refused = false;
        for (const std::string& command : commands) {
            const std::string why = judge(command);
            if (why.empty()) continue;
            std::fprintf(stderr, "%s: refused %s: %s\n", Program, shown(command).c_str(),
                         why.c_str());
            refused = true;
        }
        if (refused) {
            std::fprintf(stderr, "%s: nothing was sent (--raw sends commands unchecked)\n",
                         Program);
            return ExitRefused;
        }
    }

    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", Program, directory.c_str(), std::strerror(errno));
        return ExitFileError;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: %s\n", Program, directory.c_str(), std::strerror(ENOTDIR));
        return ExitFileError;
    }

    installStopHandlers();
    const Sender sender{directory, directory + "/" + CommandFileName, timeout_s};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Outcome outcome = sender.send(commands[i]);
        if (outcome == Outcome::Taken) continue;
        const std::size_t unsent = commands.size() - i - 1;
        const std::string later =
            unsent == 0 ? "" : "; " + std::to_string(unsent) + " later command(s) not sent";
        const std::string what = shown(commands[i]);
        switch (outcome) {
            case Outcome::NotTaken:
                std::fprintf(stderr,
                             "%s: %s was not taken within %s s: no controller is running in %s, "
                             "or it is still busy; the command file was removed%s\n",
                             Program, what.c_str(), secondsText(timeout_s).c_str(),
                             directory.c_str(), later.c_str());
                return ExitNotTaken;
            case Outcome::Busy:
                std::fprintf(stderr,
                             "%s: %s was not sent: %s already holds a command that was not "
                             "taken within %s s (no controller running, or it is busy)%s\n",
                             Program, what.c_str(), sender.commandPath.c_str(),
                             secondsText(timeout_s).c_str(), later.c_str());
                return ExitNotTaken;
            case Outcome::Stopped:
                std::fprintf(stderr,
                             "%s: stopped; %s had not been taken (or was still running) and its "
                             "file was removed%s\n",
                             Program, what.c_str(), later.c_str());
                // End by the signal itself, so a calling shell or script sees
                // an interrupted command and stops too.
                signal(stopSignal, SIG_DFL);
                raise(stopSignal);
                return ExitSignalBase + stopSignal;
            case Outcome::FileError:
                if (!later.empty()) std::fprintf(stderr, "%s: %s\n", Program, later.c_str() + 2);
                return ExitFileError;
            case Outcome::Taken:
                break;
        }
    }
    return ExitTaken;
}
