// cablerig-send: hands commands to a running controller through its command
// file, one at a time, the way the controller expects them, and says
// truthfully what became of each (docs/protocol.md). Everything but the
// command line and the messages is in the sender library (send_client.h).
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "marks.h"
#include "send_client.h"
#include "send_exit.h"
#include "send_path.h"

namespace {

constexpr const char* Program = "cablerig-send";

using namespace sendexit;

constexpr double DefaultTimeout_s = 60.0;
// Beyond a year the deadline arithmetic would only lose meaning.
constexpr double LongestWait_s = 365.0 * 24 * 3600;

const char* const Usage =
    "Usage: cablerig-send [OPTION]... COMMAND...\n"
    "       cablerig-send [-C DIR] --status [--json]\n"
    "       cablerig-send [-C DIR] --path FILE [--feed MM_PER_MIN] [--tolerance MM]\n"
    "       cablerig-send [-C DIR] --mark K X Y Z | --unmark K | --marks\n"
    "Hand each COMMAND to the cablerig controller through its command file\n"
    "CablerigCommands.txt, one at a time: the command is written atomically,\n"
    "ended by a carriage return, and the next one is sent once the controller\n"
    "has run it. The controller's status file CablerigStatus.json tells the\n"
    "sender whether its own file was taken, how far it has come, and how it\n"
    "ended; a command taken is never taken back.\n"
    "\n"
    "Commands (keywords are case-sensitive; N is a signed 32-bit integer):\n"
    "  INIT                      move home, servos at 90 degrees\n"
    "  X,N  Y,N  Z,N             relative move by N winch steps (the rig's steps per\n"
    "                            mm: 82.3 in the default rig, cablerig-info --rig)\n"
    "  Servo3,N Servo4,N Servo5,N  turn a servo by N degrees\n"
    "  P1,N  P2,N                jog a tilt motor N steps, then call it zero\n"
    "  M1,N  M2,N  M3,N          jog a winch N steps, then call it home\n"
    "  STORE  DELETEALL  REPLAY  record, forget, replay coordinates.rig\n"
    "\n"
    "A command the controller would read differently from what was typed is\n"
    "refused and nothing at all is sent: a second keyword, a keyword not at\n"
    "the start, a missing number, text after the number or keyword, a number\n"
    "beyond 32 bits, a carriage return or line feed inside, 1000 bytes or more.\n"
    "So is a move or REPLAY while the controller's position is unconfirmed (its\n"
    "last run ended away from home, or was killed in a command) until a winch\n"
    "jog or --at-home confirms it.\n"
    "So is a relative move whose target lies outside the workspace (too close\n"
    "to the anchor plane, too near a side of the anchor triangle, a cable too\n"
    "long), counted from where the status says the effector will stand.\n"
    "\n"
    "Senders take turns: each holds the senders' lock of DIR (.CablerigSend.lock)\n"
    "from its checks to the end of its last command, and checks only once no\n"
    "command file of another writer waits, so every command is judged from where\n"
    "the commands sent before it leave the effector. The wait for the turn is\n"
    "part of the first command's wait to be taken.\n"
    "\n"
    "--path FILE runs the records of a positions file (as REPLAY reads them) as\n"
    "one path through the controller's motion queue instead: a segment to each\n"
    "record at --feed, its corners blended within --tolerance, a stop at each\n"
    "record with a dwell. Every record is checked first, against the workspace\n"
    "and against what was typed (as cablerig-info --check); nothing is sent when\n"
    "one fails.\n"
    "\n"
    "--mark K X Y Z says that the effector stands on point K of the calibration,\n"
    "at X, Y, Z (mm) on the mat, and records the controller's cable lengths there\n"
    "in DIR's CablerigMarks.txt, for cablerig-calibrate (docs/calibration.md):\n"
    "only while the controller is idle, its position confirmed and its rig the\n"
    "file on disk. K again in the same homing replaces its record; the first\n"
    "mark after a new homing (a winch jog, a restart) moves the earlier marks to\n"
    "CablerigMarks.old.txt. --marks lists them, --unmark K removes one.\n"
    "\n"
    "Options:\n"
    "  -C, --directory=DIR  the controller's working directory (default: the\n"
    "                       current directory); DIR must be writable, and the\n"
    "                       controller's user must be able to write the command file\n"
    "                       (mode 0666 less the umask, as a shell creates it)\n"
    "  -t, --timeout=S      seconds to wait for each command to be taken\n"
    "                       (default 60; 0 waits for ever); a command taken is\n"
    "                       waited for to its end however long it runs\n"
    "      --max-wait=S     seconds to wait in all for each command, its run\n"
    "                       included (default: no limit)\n"
    "      --force          send relative moves outside the workspace too, and\n"
    "                       moves while the controller's position is unconfirmed\n"
    "                       or the rig file changed since it started\n"
    "      --at-home        say that the effector is at home (sends M1,0, the\n"
    "                       winch jog of nothing, before any command given):\n"
    "                       confirms an unconfirmed position\n"
    "      --raw            send the commands exactly as given, unchecked\n"
    "      --hold           hold the command under way: stepping stops at its\n"
    "                       next slot, coils and drivers stay on (state held)\n"
    "      --resume         go on with a held command, to exactly where it would\n"
    "                       have gone\n"
    "      --abort          end the command under way at its next step or pause\n"
    "                       (a replay at once); the controller goes on from where\n"
    "                       the effector stands\n"
    "      --status         print the controller's status and exit\n"
    "      --json           with --status: print it as JSON (the status file's\n"
    "                       fields and \"running\")\n"
    "      --mark K X Y Z   record point K at X, Y, Z (mm, on the mat) with the\n"
    "                       controller's cable lengths now; -t bounds the wait for\n"
    "                       the senders' turn (default 60)\n"
    "      --marks          list the marks of CablerigMarks.txt\n"
    "      --unmark K       remove point K's mark\n"
    "      --path=FILE      run FILE's records as one path through the motion queue\n"
    "      --feed=MM_PER_MIN  the path's feed (default: the rig's plain pace, the\n"
    "                       winches at the top rate of a move)\n"
    "      --tolerance=MM   the junction deviation of the path's corners (default:\n"
    "                       the rig's junction_deviation_mm; 0 stops at each)\n"
    "                       With --path, -t is the wait for the queue to be idle,\n"
    "                       and --force runs a file that REPLAY would read\n"
    "                       otherwise than typed, or one on a rig file changed\n"
    "                       since the controller started\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    every command was taken and ran to its end (--status: a controller runs)\n"
    "  1    a command was not taken in time: the controller is busy, or another\n"
    "       sender had its turn all the time, or the controller stopped while it\n"
    "       waited; its file was taken back, later commands were not sent\n"
    "       (--status: no controller runs)\n"
    "  2    usage error\n"
    "  3    a command was refused; nothing was sent\n"
    "  4    the command file could not be written (DIR missing, not writable),\n"
    "       or the status file could not be read (--path: or FILE)\n"
    "  5    --max-wait ran out while a command taken was still running; its file\n"
    "       stays and the controller finishes it\n"
    "  6    another writer replaced, overwrote or removed the command file\n"
    "       before the controller took it: that command did not run\n"
    "  7    the controller stopped (or was killed) before a command taken ended\n"
    "  8    a command's file is gone, and so many other commands came and went\n"
    "       that the status no longer tells whether it ran\n"
    "  9    --hold: no command is under way to hold (idle, or starting up):\n"
    "       nothing was signalled\n"
    "  10   no controller runs in DIR (none holds its lock, its status names\n"
    "       none running): nothing was sent\n"
    "  11   the controller is held: a command would wait for --resume or --abort;\n"
    "       nothing was sent (or its file was taken back)\n"
    "  12   a command taken was aborted (--abort) before its end; the controller\n"
    "       goes on from where the effector stands, later commands were not sent\n"
    "  13   CablerigCommands.txt is something the controller does not run and\n"
    "       leaves in place (a link, a FIFO, a directory): nothing was sent\n"
    "  14   --path: a controller runs, but its motion queue cannot be reached (not\n"
    "       served, another client holds it, another user's): nothing was sent\n"
    "  15   --path: the controller refused a record of the path; what it had taken\n"
    "       before it ran to its end, later records were not sent\n"
    "  --mark, --unmark: 0 recorded or removed, 1 another sender had its turn all\n"
    "       the time, 3 refused (the controller busy or unconfirmed, its rig not the\n"
    "       file's, no such point), 4 a file could not be read or written, 10 no\n"
    "       controller runs (--mark)\n"
    "  128+n  stopped by signal n (130 for Ctrl-C): a command not yet taken was\n"
    "       taken back; one taken keeps running\n";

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

using sender::shown;

// Why the controller takes no further command, from its status.
std::string goneWords(const std::string& directory) {
    sender::Status s;
    std::string why;
    if (sender::readStatus(directory, s, why) != sender::StatusRead::Ok) {
        return "the controller has ended";
    }
    const std::string who = "the controller (process " + std::to_string(s.pid) + ")";
    if (s.state == "stopping") {
        return who +
               " is stopping (SIGINT: it ends after the command under way) and takes no "
               "further command";
    }
    if (s.stopped) return who + " has stopped (" + s.stopReason + ")";
    return who + " has ended without a word (killed?)";
}

std::string secondsText(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What is left of a limit of limit_s (0: none) after used_s; never 0, which
// would mean no limit.
double remaining(double limit_s, double used_s) {
    if (limit_s == 0.0) return 0.0;
    constexpr double Least_s = 1e-6;
    return limit_s - used_s > Least_s ? limit_s - used_s : Least_s;
}

int usageError(const std::string& message) {
    return commandline::usageError(Program, message);
}

bool parseSeconds(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.0 ||
        value > LongestWait_s) {
        return false;
    }
    seconds = value;
    return true;
}

// One line on the terminal, rewritten in place while a command waits or runs.
struct ProgressLine {
    bool terminal = isatty(STDERR_FILENO) == 1;
    bool visible = false;

    void show(const std::string& command, const sender::Progress& p) {
        if (!terminal) return;
        std::string text = shown(command) + ": ";
        if (!p.taken) {
            text += !p.controllerRunning ? "waiting to be taken (no controller runs)"
                    : p.state == "idle"  ? "waiting to be taken"
                                         : "waiting to be taken (the controller is " + p.state +
                                              (p.doing.empty() ? "" : ": " + p.doing) + ")";
        } else if (p.replayRecords > 0) {
            text += "running, replay record " + std::to_string(p.replayRecord) + " of " +
                    std::to_string(p.replayRecords);
        } else {
            text += "running" + (p.doing.empty() ? std::string() : ": " + p.doing);
        }
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        visible = true;
    }
    void clear() {
        if (visible) std::fputs("\r\033[K", stderr);
        visible = false;
    }
};

int printStatus(const std::string& directory, bool json) {
    sender::Status status;
    std::string why;
    switch (sender::readStatus(directory, status, why)) {
        case sender::StatusRead::Ok:
            break;
        case sender::StatusRead::Missing:
            std::fprintf(stderr, "%s: no controller has run in %s (no %s there)\n", Program,
                         directory.c_str(), StatusFileName);
            return ExitNotTaken;
        case sender::StatusRead::Unreadable:
        case sender::StatusRead::Malformed:
            std::fprintf(stderr, "%s: %s\n", Program,
                         sender::unreadableStatus(directory + "/" + StatusFileName, why).c_str());
            return ExitFileError;
    }
    const bool running = sender::controllerRunning(status);
    const std::string text =
        json ? sender::statusJson(status, running) : sender::describeStatus(status, running);
    std::fputs(text.c_str(), stdout);
    return running ? ExitDone : ExitNotTaken;
}

// --hold, --resume, --abort: the signal to the controller that serves
// directory (docs/protocol.md, "Hold, resume, abort").
struct ControlAction {
    const char* option;
    int signal;
    const char* done;  // what it does, for the message
};
constexpr ControlAction HoldAction = {
    "--hold", HoldSignal,
    "held: stepping stops at its next slot, coils and drivers stay on (--resume goes on, "
    "--abort ends the command)"};
constexpr ControlAction ResumeAction = {"--resume", ResumeSignal,
                                        "resumed: the command goes on where it was held"};
constexpr ControlAction AbortAction = {
    "--abort", AbortSignal,
    "asked to abort the command under way at its next step or pause; it takes the next "
    "command from where the effector stands"};

int signalController(const std::string& directory, const ControlAction& action) {
    sender::Status status;
    std::string why;
    if (sender::readStatus(directory, status, why) != sender::StatusRead::Ok ||
        !sender::controllerRunning(status)) {
        std::fprintf(stderr, "%s: %s: no controller is running in %s\n", Program, action.option,
                     directory.c_str());
        return ExitNotTaken;
    }
    // A hold acts only on a running command: the controller drops one that
    // comes at idle (and says so), so it is not sent to look as if it held.
    if (action.signal == HoldSignal && (status.state == "idle" || status.state == "starting")) {
        std::fprintf(stderr,
                     "%s: --hold: the controller (process %ld) is %s: no command is under way "
                     "to hold, nothing was signalled (a hold acts only on a running command)\n",
                     Program, status.pid, status.state.c_str());
        return ExitNothingToHold;
    }
    if (kill(static_cast<pid_t>(status.pid), action.signal) != 0) {
        std::fprintf(stderr, "%s: %s: cannot signal the controller (process %ld): %s\n", Program,
                     action.option, status.pid, std::strerror(errno));
        return ExitFileError;
    }
    const bool idle = status.state == "idle";
    std::printf("controller (process %ld) %s%s\n", status.pid, action.done,
                idle && action.signal == AbortSignal ? " (nothing was under way)" : "");
    return ExitDone;
}

// ---- The calibration's marks ----------------------------------------------------

std::string millimetres(const double* v) {
    // To the tenth, and no "-0.0" for what rounds to 0.
    const auto tenth = [](double x) { return std::round(x * 10.0) / 10.0 + 0.0; };
    char text[96];
    std::snprintf(text, sizeof text, "X=%.1f, Y=%.1f, Z=%.1f mm", tenth(v[0]), tenth(v[1]),
                  tenth(v[2]));
    return text;
}

std::string given(const double* at_mm) {
    std::string out;
    for (int c = 0; c < 3; ++c) {
        char text[40];
        std::snprintf(text, sizeof text, "%s%c=%g", c == 0 ? "" : ", ", "XYZ"[c], at_mm[c]);
        out += text;
    }
    return out + " mm";
}

std::string cableText(const double* lengths) {
    char text[96];
    std::snprintf(text, sizeof text, "cables %.0f, %.0f, %.0f steps", lengths[0], lengths[1],
                  lengths[2]);
    return text;
}

int markFailure(const char* option, const marks::MarkReport& r) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, option, r.detail.c_str());
    switch (r.outcome) {
        case marks::MarkOutcome::Busy:
            return ExitNotTaken;
        case marks::MarkOutcome::NoController:
            return ExitNoController;
        case marks::MarkOutcome::FileError:
            return ExitFileError;
        case marks::MarkOutcome::Interrupted:
            signal(stopSignal, SIG_DFL);
            raise(stopSignal);
            return ExitSignalBase + stopSignal;
        default:
            return ExitRefused;
    }
}

int recordMark(const marks::MarkOptions& options, int point, const double at_mm[3]) {
    installStopHandlers();
    const marks::MarkReport r = marks::recordMark(point, at_mm, options);
    if (r.outcome != marks::MarkOutcome::Recorded && r.outcome != marks::MarkOutcome::Replaced) {
        return markFailure("--mark", r);
    }
    if (r.movedAside > 0) {
        std::printf("%d mark(s) of an earlier homing moved to %s: a new set begins\n", r.movedAside,
                    MarksOldFileName);
    }
    std::printf("point %d %s: %s on the mat, %s", point,
                r.outcome == marks::MarkOutcome::Replaced ? "replaced" : "recorded",
                given(r.mark.at_mm).c_str(), cableText(r.mark.lengths_steps).c_str());
    if (r.cablePositionKnown) {
        std::printf(" (the rig in effect puts the effector at %s)",
                    millimetres(r.cablePosition_mm).c_str());
    }
    std::printf("\n");
    if (r.outcome == marks::MarkOutcome::Replaced) {
        std::printf("  it was %s, %s\n", given(r.replaced.at_mm).c_str(),
                    cableText(r.replaced.lengths_steps).c_str());
    }
    std::printf(
        "%d mark(s) of this homing in %s (a fit takes %d or more; docs/calibration.md "
        "says how many and where)\n",
        r.marksOfHoming, MarksFileName, CalibrationMinPoints);
    return ExitDone;
}

int removeMark(const marks::MarkOptions& options, int point) {
    installStopHandlers();
    const marks::MarkReport r = marks::removeMark(point, options);
    if (r.outcome != marks::MarkOutcome::Removed) return markFailure("--unmark", r);
    std::printf("point %d removed (it was %s, %s); %d mark(s) of its homing left\n", point,
                given(r.mark.at_mm).c_str(), cableText(r.mark.lengths_steps).c_str(),
                r.marksOfHoming);
    return ExitDone;
}

int listMarks(const std::string& directory) {
    std::vector<marks::Mark> all;
    std::string why;
    switch (marks::readMarks(directory, all, why)) {
        case marks::MarksRead::Ok:
            break;
        case marks::MarksRead::Missing:
            std::printf("no marks yet (no %s in %s)\n", MarksFileName, directory.c_str());
            return ExitDone;
        case marks::MarksRead::Malformed:
        case marks::MarksRead::Unreadable:
            std::fprintf(stderr, "%s: --marks: %s\n", Program, why.c_str());
            return ExitFileError;
    }
    const std::vector<marks::Mark> last = marks::marksOfLastHoming(all);
    std::printf("%s: %zu mark(s) of homing %s", MarksFileName, last.size(),
                last.empty() ? "-" : last.front().homing.c_str());
    if (last.size() != all.size()) {
        std::printf(", and %zu of an earlier homing (not fitted)", all.size() - last.size());
    }
    std::printf("\n");
    sender::Status status;
    const bool known = sender::readStatus(directory, status, why) == sender::StatusRead::Ok;
    const bool running = known && sender::controllerRunning(status);
    if (!last.empty()) {
        if (!running) {
            std::printf(
                "no controller runs: its next start homes anew, and a mark then begins a new "
                "set\n");
        } else if (status.homingId == last.front().homing) {
            std::printf("the controller's homing now: --mark adds to them\n");
        } else {
            std::printf(
                "the controller has homed since (a winch jog or a restart): cablerig-calibrate "
                "still fits them, but the next --mark begins a new set\n");
        }
    }
    std::printf(" point      X mm      Y mm      Z mm    cable 1    cable 2    cable 3\n");
    for (const marks::Mark& m : last) {
        std::printf("%6d %9g %9g %9g %10.0f %10.0f %10.0f\n", m.point, m.at_mm[0], m.at_mm[1],
                    m.at_mm[2], m.lengths_steps[0], m.lengths_steps[1], m.lengths_steps[2]);
    }
    return ExitDone;
}

// A point number as typed: a whole number, within the marks' range.
bool parsePoint(const char* text, int& point) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > MarkPointMax) return false;
    point = static_cast<int>(v);
    return true;
}

bool parseMillimetres(const char* text, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(v) &&
           std::fabs(v) <= MarkCoordinateMax_mm &&
           std::strspn(text, "0123456789+-.eE") == std::strlen(text);
}

enum LongOnly {
    OptionRaw = 1000,
    OptionForce,
    OptionAtHome,
    OptionHold,
    OptionResume,
    OptionAbort,
    OptionStatus,
    OptionJson,
    OptionMaxWait,
    OptionVersion,
    OptionPath,
    OptionFeed,
    OptionTolerance,
    OptionMark,
    OptionMarks,
    OptionUnmark
};

}  // namespace

int main(int argc, char** argv) {
    std::string directory = ".";
    double timeout_s = DefaultTimeout_s;
    double maxWait_s = 0.0;
    bool raw = false;
    bool force = false;
    bool atHome = false;
    const ControlAction* control = nullptr;
    bool status = false;
    bool json = false;
    PathCommand path;
    // --mark K X Y Z, --unmark K, --marks
    const char* markOption = nullptr;
    int markPoint = 0;
    double markAt_mm[3] = {};

    const option longOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"timeout", required_argument, nullptr, 't'},
        {"max-wait", required_argument, nullptr, OptionMaxWait},
        {"raw", no_argument, nullptr, OptionRaw},
        {"force", no_argument, nullptr, OptionForce},
        {"at-home", no_argument, nullptr, OptionAtHome},
        {"hold", no_argument, nullptr, OptionHold},
        {"resume", no_argument, nullptr, OptionResume},
        {"abort", no_argument, nullptr, OptionAbort},
        {"status", no_argument, nullptr, OptionStatus},
        {"json", no_argument, nullptr, OptionJson},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptionVersion},
        {"path", required_argument, nullptr, OptionPath},
        {"feed", required_argument, nullptr, OptionFeed},
        {"tolerance", required_argument, nullptr, OptionTolerance},
        {"mark", required_argument, nullptr, OptionMark},
        {"marks", no_argument, nullptr, OptionMarks},
        {"unmark", required_argument, nullptr, OptionUnmark},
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
                if (!parseSeconds(optarg, timeout_s)) {
                    return usageError("invalid timeout '" + std::string(optarg) +
                                      "': give seconds, 0 or more");
                }
                break;
            case OptionMaxWait:
                if (!parseSeconds(optarg, maxWait_s)) {
                    return usageError("invalid --max-wait '" + std::string(optarg) +
                                      "': give seconds, 0 or more");
                }
                break;
            case OptionRaw:
                raw = true;
                break;
            case OptionForce:
                force = true;
                break;
            case OptionAtHome:
                atHome = true;
                break;
            case OptionHold:
                control = &HoldAction;
                break;
            case OptionResume:
                control = &ResumeAction;
                break;
            case OptionAbort:
                control = &AbortAction;
                break;
            case OptionStatus:
                status = true;
                break;
            case OptionJson:
                json = true;
                break;
            case 'h':
                std::fputs(Usage, stdout);
                return ExitDone;
            case OptionVersion:
                return commandline::printVersion(Program);
            case OptionPath:
                path.file = optarg;
                if (path.file.empty()) return usageError("--path needs a file");
                break;
            case OptionFeed:
                path.feed = optarg;
                break;
            case OptionTolerance:
                path.tolerance = optarg;
                break;
            case OptionMark:
            case OptionUnmark:
                if (markOption != nullptr) return usageError("one of --mark, --unmark, --marks");
                markOption = opt == OptionMark ? "--mark" : "--unmark";
                if (!parsePoint(optarg, markPoint)) {
                    return usageError(std::string(markOption) + ": the point '" + optarg +
                                      "' is not a whole number from 1 to " +
                                      std::to_string(MarkPointMax));
                }
                if (opt == OptionUnmark) break;
                // X Y Z follow K, each its own word, a negative one too: taken
                // here, before getopt would read "-150" as options.
                if (argc - optind < 3) return usageError("--mark needs K X Y Z (mm)");
                for (int c = 0; c < 3; ++c) {
                    if (!parseMillimetres(argv[optind + c], markAt_mm[c])) {
                        return usageError(std::string("--mark: ") + "XYZ"[c] + " '" +
                                          argv[optind + c] + "' is not a number of mm");
                    }
                }
                optind += 3;
                break;
            case OptionMarks:
                if (markOption != nullptr) return usageError("one of --mark, --unmark, --marks");
                markOption = "--marks";
                break;
            default:
                return commandline::optionError(Program, opt, argv[optind - 1]);
        }
    }
    if (json && !status) return usageError("--json goes with --status");
    if (markOption != nullptr) {
        if (optind < argc || raw || atHome || force || control != nullptr || status ||
            path.wanted() || maxWait_s != 0.0) {
            return usageError(std::string(markOption) +
                              " takes no command, nor another of these options but -C and -t");
        }
        marks::MarkOptions options;
        options.directory = directory;
        options.turnTimeout_s = timeout_s;
        options.interrupted = [] { return stopSignal != 0; };
        if (std::strcmp(markOption, "--marks") == 0) return listMarks(directory);
        if (std::strcmp(markOption, "--unmark") == 0) return removeMark(options, markPoint);
        return recordMark(options, markPoint, markAt_mm);
    }
    if (path.wanted()) {
        if (optind < argc || raw || atHome || control != nullptr || status || maxWait_s != 0.0) {
            return usageError(
                "--path takes no command, nor --raw, --at-home, --max-wait, --hold, --resume, "
                "--abort or --status");
        }
        path.directory = directory;
        path.force = force;
        path.timeout_s = timeout_s;
        return sendPath(path);
    }
    if (control != nullptr) {
        if (optind < argc || status) {
            return usageError(std::string(control->option) + " takes no command");
        }
        return signalController(directory, *control);
    }
    if (status) {
        if (optind < argc) return usageError("--status takes no command");
        return printStatus(directory, json);
    }
    if (optind >= argc && !atHome) return usageError("no command given");
    std::vector<std::string> commands(argv + optind, argv + argc);
    if (atHome) commands.insert(commands.begin(), "M1,0");

    if (!raw) {
        bool refused = false;
        for (const std::string& command : commands) {
            const std::string why = sender::judgeCommand(command);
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

    // The rig the workspace check judges with: the controller's directory's.
    if (!loadRig(Program, (directory + "/" + RigFileName).c_str())) return ExitFileError;

    const std::string commandPath = directory + "/" + CommandFileName;
    const double takeLimit_s =
        maxWait_s > 0.0 && (timeout_s == 0.0 || maxWait_s < timeout_s) ? maxWait_s : timeout_s;
    const std::string notSent = commands.size() == 1 ? ""
                                                     : "; " + std::to_string(commands.size() - 1) +
                                                           " later command(s) not sent";
    const std::string first = shown(commands[0]);

    // With no controller there (a forgotten -C, one ended, a unit not
    // started) the directory's lock and the status say so now: nothing would
    // take the command, however long it waited.
    const std::string none = sender::noControllerWhy(directory);
    if (!none.empty()) {
        std::fprintf(stderr, "%s: %s was not sent: %s%s\n", Program, first.c_str(), none.c_str(),
                     notSent.c_str());
        return ExitNoController;
    }
    installStopHandlers();

    // Our turn among the senders, held to the end of the last command: the
    // checks below then judge each command from where the ones sent before
    // it leave the effector. The wait is part of the first command's wait
    // to be taken.
    const double turnAsked_s = monotonicSeconds();
    sender::SenderLock turn;
    bool controllerSeen = false;
    const sender::LockReport got = sender::takeSenderLock(
        directory, takeLimit_s, [] { return stopSignal != 0; }, turn, controllerSeen);
    const double turnWaited_s = monotonicSeconds() - turnAsked_s;
    switch (got.outcome) {
        case sender::LockOutcome::Held:
            break;
        case sender::LockOutcome::OtherSender:
            std::fprintf(
                stderr,
                "%s: %s was not sent: another sender%s was sending to %s for all of %s "
                "s%s\n",
                Program, first.c_str(),
                got.holder > 0 ? (" (process " + std::to_string(got.holder) + ")").c_str() : "",
                directory.c_str(), secondsText(takeLimit_s).c_str(), notSent.c_str());
            return ExitNotTaken;
        case sender::LockOutcome::CommandWaits:
            std::fprintf(stderr,
                         "%s: %s was not sent: %s already holds a command (%s) that was not "
                         "taken within %s s (no controller running, or it is busy)%s\n",
                         Program, first.c_str(), commandPath.c_str(), shown(got.detail).c_str(),
                         secondsText(takeLimit_s).c_str(), notSent.c_str());
            return ExitNotTaken;
        case sender::LockOutcome::Interrupted:
            std::fprintf(stderr, "%s: stopped; nothing was sent\n", Program);
            signal(stopSignal, SIG_DFL);
            raise(stopSignal);
            return ExitSignalBase + stopSignal;
        case sender::LockOutcome::FileError:
            std::fprintf(stderr, "%s: %s\n", Program, got.detail.c_str());
            return ExitFileError;
        case sender::LockOutcome::ControllerGone:
            std::fprintf(stderr, "%s: %s was not sent: %s%s\n", Program, first.c_str(),
                         goneWords(directory).c_str(), notSent.c_str());
            return ExitNotTaken;
        case sender::LockOutcome::ControllerHeld:
            std::fprintf(stderr, "%s: %s was not sent: %s%s\n", Program, first.c_str(),
                         got.detail.c_str(), notSent.c_str());
            return ExitControllerHeld;
        case sender::LockOutcome::NameRefused:
            std::fprintf(stderr, "%s: %s was not sent: %s%s\n", Program, first.c_str(),
                         got.detail.c_str(), notSent.c_str());
            return ExitNameRefused;
    }

    if (!raw && !force) {
        sender::Status now;
        std::string why;
        const bool known = sender::readStatus(directory, now, why) == sender::StatusRead::Ok;
        const bool running = known && sender::controllerRunning(now);
        const std::string otherRig = known ? sender::rigFileDiffers(directory, now, running) : "";
        auto refusals = sender::unconfirmedRefusals(commands, known ? &now : nullptr, running);
        // The workspace check below reads the rig file on disk: with another
        // rig in the controller, a move would be judged by a rig it does not run.
        if (!otherRig.empty()) {
            const auto onOtherRig = sender::otherRigRefusals(commands, otherRig);
            refusals.insert(refusals.end(), onOtherRig.begin(), onOtherRig.end());
        }
        const bool unconfirmed = !refusals.empty();
        const auto outside =
            sender::workspaceRefusalsIn(directory, commands, known ? &now : nullptr, running);
        refusals.insert(refusals.end(), outside.begin(), outside.end());
        for (const sender::Refusal& r : refusals) {
            std::fprintf(stderr, "%s: refused %s: %s\n", Program, shown(commands[r.index]).c_str(),
                         r.why.c_str());
        }
        if (!refusals.empty()) {
            std::fprintf(stderr, "%s: nothing was sent (--force sends %s)\n", Program,
                         unconfirmed ? "them all the same" : "moves outside the workspace");
            return ExitRefused;
        }
    }

    for (std::size_t i = 0; i < commands.size(); ++i) {
        ProgressLine line;
        sender::SendOptions options;
        options.directory = directory;
        options.takeTimeout_s = i == 0 ? remaining(timeout_s, turnWaited_s) : timeout_s;
        options.maxWait_s = i == 0 ? remaining(maxWait_s, turnWaited_s) : maxWait_s;
        options.onProgress = [&](const sender::Progress& p) { line.show(commands[i], p); };
        options.interrupted = [] { return stopSignal != 0; };
        options.controllerSeen = controllerSeen;
        const sender::SendReport report = sender::sendCommand(commands[i], options);
        line.clear();
        if (report.outcome == sender::Outcome::Done) continue;

        const std::size_t unsent = commands.size() - i - 1;
        const std::string later =
            unsent == 0 ? "" : "; " + std::to_string(unsent) + " later command(s) not sent";
        const std::string what = shown(commands[i]);
        const std::string doing = report.last.doing.empty() ? "" : " (" + report.last.doing + ")";
        switch (report.outcome) {
            case sender::Outcome::NotTaken:
                if (!report.last.notTaken.empty()) {
                    std::fprintf(stderr,
                                 "%s: %s was not taken within %s s: the controller says %s; its "
                                 "file was taken back, so it will not run%s\n",
                                 Program, what.c_str(), secondsText(takeLimit_s).c_str(),
                                 report.last.notTaken.c_str(), later.c_str());
                    return ExitNotTaken;
                }
                std::fprintf(stderr,
                             "%s: %s was not taken within %s s: no controller is running in %s, "
                             "or it is still busy; its file was taken back, so it will not run%s\n",
                             Program, what.c_str(), secondsText(takeLimit_s).c_str(),
                             directory.c_str(), later.c_str());
                return ExitNotTaken;
            case sender::Outcome::ControllerGone:
                std::fprintf(stderr, "%s: %s was not taken: %s; it will not run%s\n", Program,
                             what.c_str(), goneWords(directory).c_str(), later.c_str());
                return ExitNotTaken;
            case sender::Outcome::ControllerHeld:
                std::fprintf(stderr, "%s: %s was not taken: %s; it will not run%s\n", Program,
                             what.c_str(), report.detail.c_str(), later.c_str());
                return ExitControllerHeld;
            case sender::Outcome::NameRefused:
                std::fprintf(stderr, "%s: %s was not sent: %s%s\n", Program, what.c_str(),
                             report.detail.c_str(), later.c_str());
                return ExitNameRefused;
            case sender::Outcome::Aborted:
                std::fprintf(stderr,
                             "%s: %s was taken, and an abort ended it before its end; the "
                             "controller goes on, from where the effector stands (--status "
                             "shows where)%s\n",
                             Program, what.c_str(), later.c_str());
                return ExitAborted;
            case sender::Outcome::Busy:
                std::fprintf(stderr,
                             "%s: %s was not sent: %s already holds a command (%s) that was not "
                             "taken within %s s (no controller running, or it is busy)%s\n",
                             Program, what.c_str(), commandPath.c_str(),
                             shown(report.detail).c_str(), secondsText(takeLimit_s).c_str(),
                             later.c_str());
                return ExitNotTaken;
            case sender::Outcome::Replaced: {
                std::string how = "another writer removed its file";
                if (report.overwritten) {
                    how = "another writer overwrote its file in place (it now holds " +
                          shown(report.detail) + ")";
                } else if (!report.detail.empty()) {
                    how = "another writer replaced its file with " + shown(report.detail);
                }
                std::fprintf(stderr, "%s: %s did not run: %s before the controller took it%s\n",
                             Program, what.c_str(), how.c_str(), later.c_str());
                return ExitReplaced;
            }
            case sender::Outcome::StillRunning:
                std::fprintf(stderr,
                             "%s: %s was taken and is still running after %s s%s; its file "
                             "stays and the controller finishes it%s\n",
                             Program, what.c_str(), secondsText(maxWait_s).c_str(), doing.c_str(),
                             later.c_str());
                return ExitStillRunning;
            case sender::Outcome::ControllerStopped: {
                sender::Status last;
                std::string why;
                const bool known =
                    sender::readStatus(directory, last, why) == sender::StatusRead::Ok;
                if (report.detail == "not started") {
                    std::fprintf(stderr,
                                 "%s: %s was taken, but the controller stopped (%s) before it "
                                 "began; its file stays in %s and runs when a controller starts "
                                 "there again (remove it if that is not wanted)%s\n",
                                 Program, what.c_str(), known ? last.stopReason.c_str() : "?",
                                 directory.c_str(), later.c_str());
                } else if (known && last.stopped) {
                    std::fprintf(
                        stderr,
                        "%s: %s was taken, but the controller stopped before its end "
                        "(%s)%s%s\n",
                        Program, what.c_str(), last.stopReason.c_str(),
                        last.cutShort.empty() ? "" : ("; cut short: " + last.cutShort).c_str(),
                        later.c_str());
                } else {
                    std::fprintf(stderr,
                                 "%s: %s was taken, but the controller ended without a word "
                                 "(killed?) while it ran%s; see %s/%s for where it stood%s\n",
                                 Program, what.c_str(), doing.c_str(), directory.c_str(),
                                 StatusFileName, later.c_str());
                }
                return ExitControllerStopped;
            }
            case sender::Outcome::LostTrack:
                std::fprintf(stderr,
                             "%s: %s: its file is gone, and more than %d other commands came "
                             "and went meanwhile, so the status cannot tell whether it ran%s\n",
                             Program, what.c_str(), StatusHistory, later.c_str());
                return ExitLostTrack;
            case sender::Outcome::Interrupted:
                if (report.taken) {
                    std::fprintf(stderr,
                                 "%s: stopped waiting; %s was taken and is running%s, its file "
                                 "stays and the controller finishes it (to end it now: %s -C %s "
                                 "--abort)%s\n",
                                 Program, what.c_str(), doing.c_str(), Program, directory.c_str(),
                                 later.c_str());
                } else {
                    std::fprintf(stderr,
                                 "%s: stopped; %s had not been taken, and its file was taken "
                                 "back%s\n",
                                 Program, what.c_str(), later.c_str());
                }
                // End by the signal itself, so a calling shell or script sees
                // an interrupted command and stops too; the turn first, which
                // the end by a signal would leave in place.
                turn.release();
                signal(stopSignal, SIG_DFL);
                raise(stopSignal);
                return ExitSignalBase + stopSignal;
            case sender::Outcome::FileError:
                std::fprintf(stderr, "%s: %s\n", Program, report.detail.c_str());
                if (!later.empty()) std::fprintf(stderr, "%s: %s\n", Program, later.c_str() + 2);
                return ExitFileError;
            case sender::Outcome::Done:
                break;
        }
    }
    return ExitDone;
}
