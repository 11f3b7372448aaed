// cablerig-web: the browser pendant. A small web server that runs beside a
// controller, in its working directory but in a process of its own, and
// serves one page (page.html, built into this binary) with the controller's
// live state, jog buttons, teach and replay, a stop button and the console.
// It reads the status and positions files, writes commands only through the
// sender library (send_client.h), and stops the controller with the immediate
// stop. docs/pendant.md is its description; docs/protocol.md that of the
// files it reads and writes.
//
// This file: the command line and the start-up (the user, the directory,
// the token, the signals). The server is pendant.h; the live state hub.h,
// the pendant's own send sending.h, the directory's watcher watcher.h.
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "command_line.h"
#include "commands/rig_file.h"
#include "web/access.h"
#include "web/dryrun.h"
#include "web/paths.h"
#include "web/pendant.h"

namespace {

using pendant::Program;
// How often a stop signal asks the server to end until it has (ms).
constexpr int StopRetry_ms = 20;

const char* const Usage =
    "Usage: cablerig-web [OPTION]...\n"
    "The browser pendant of a cablerig controller: serves one page with the\n"
    "controller's live state, jog buttons, teach and replay, the stop button\n"
    "and the console (docs/pendant.md). It never runs as root.\n"
    "\n"
    "  -C, --directory=DIR   the controller's working directory (default: .)\n"
    "      --listen=ADDRESS  the address to listen on (default 127.0.0.1); any\n"
    "                        address but the loopback requires the token\n"
    "      --port=N          the port (default 8314; 0: any free one)\n"
    "      --token           require the token on the loopback too\n"
    "      --token-file=FILE where the token is kept (default:\n"
    "                        $STATE_DIRECTORY/token under systemd, else\n"
    "                        ~/.config/cablerig-web/token); made at first start\n"
    "      --log=FILE        the console: the controller's output in FILE\n"
    "      --journal=UNIT    the console: the journal of the service UNIT\n"
    "      --journalctl=PATH the journalctl to run (default: journalctl)\n"
    "      --dryrun=PATH     cablerig-dryrun (default: next to this program, or\n"
    "                        the one of the source tree it was built from)\n"
    "      --sim=PATH        the simulator the dry run runs\n"
    "      --info=PATH       the cablerig-info the dry run runs\n"
    "      --commission=PATH the commissioning walk of the controller's backend\n"
    "                        (default: cablerig-commission next to this program)\n"
    "      --controller-exe=PATH  also take a process running PATH for a\n"
    "                        controller (an emulator, another build's name)\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 1 could not start, 2 usage.\n";

int usageError(const std::string& message) {
    return commandline::usageError(Program, message);
}

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// The tools the dry run needs, where none was named: installed side by
// side (bindir), else in this program's build tree.
void findDryRunTools(pendant::DryRunTools& tools) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string here = n > 0 ? pendant::parentOf(std::string(self, std::size_t(n))) : ".";
    if (tools.dryrun.empty()) {
        tools.dryrun = executable(here + "/cablerig-dryrun") ? here + "/cablerig-dryrun"
                                                             : CABLERIG_SOURCE_DRYRUN;
    }
    if (tools.sim.empty()) {
        if (executable(here + "/cablerig-sim")) {
            tools.sim = here + "/cablerig-sim";
        } else if (executable(here + "/../cablerig-sim")) {
            tools.sim = here + "/../cablerig-sim";
        }
    }
    if (tools.info.empty() && executable(here + "/cablerig-info")) {
        tools.info = here + "/cablerig-info";
    }
}

// The commissioning walk, where none was named: the kernel backend's,
// installed beside the pendant (its build tree puts it there too).
void findCommission(std::string& commission) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string here = n > 0 ? pendant::parentOf(std::string(self, std::size_t(n))) : ".";
    if (commission.empty() && executable(here + "/cablerig-commission")) {
        commission = here + "/cablerig-commission";
    }
}

std::string defaultTokenFile() {
    const char* state = getenv("STATE_DIRECTORY");  // systemd's StateDirectory=
    if (state != nullptr && *state != '\0' && std::strchr(state, ':') == nullptr) {
        return std::string(state) + "/token";
    }
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return std::string(config) + "/cablerig-web/token";
    const char* home = getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") +
           "/.config/cablerig-web/token";
}

enum LongOnly {
    OptionListen = 1000,
    OptionPort,
    OptionToken,
    OptionTokenFile,
    OptionLog,
    OptionJournal,
    OptionJournalctl,
    OptionDryRun,
    OptionSim,
    OptionInfo,
    OptionCommission,
    OptionControllerExe,
    OptionVersion,
};

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// The absolute form of a directory, so the page and the messages name it
// plainly, and /proc comparisons do not depend on the current directory.
std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

}  // namespace

int main(int argc, char** argv) {
    pendant::Options options;
    const option longOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"listen", required_argument, nullptr, OptionListen},
        {"port", required_argument, nullptr, OptionPort},
        {"token", no_argument, nullptr, OptionToken},
        {"token-file", required_argument, nullptr, OptionTokenFile},
        {"log", required_argument, nullptr, OptionLog},
        {"journal", required_argument, nullptr, OptionJournal},
        {"journalctl", required_argument, nullptr, OptionJournalctl},
        {"dryrun", required_argument, nullptr, OptionDryRun},
        {"sim", required_argument, nullptr, OptionSim},
        {"info", required_argument, nullptr, OptionInfo},
        {"commission", required_argument, nullptr, OptionCommission},
        {"controller-exe", required_argument, nullptr, OptionControllerExe},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptionVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int opt = getopt_long(argc, argv, ":C:h", longOptions, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 'C':
                options.directory = optarg;
                break;
            case OptionListen:
                options.listen = optarg;
                break;
            case OptionPort:
                if (!parsePort(optarg, options.port)) {
                    return usageError("invalid port '" + std::string(optarg) + "'");
                }
                break;
            case OptionToken:
                options.tokenOnLoopback = true;
                break;
            case OptionTokenFile:
                options.tokenFile = optarg;
                break;
            case OptionLog:
                options.log = optarg;
                break;
            case OptionJournal:
                options.journal = optarg;
                break;
            case OptionJournalctl:
                options.journalctl = optarg;
                break;
            case OptionDryRun:
                options.dryrun.dryrun = optarg;
                break;
            case OptionSim:
                options.dryrun.sim = optarg;
                break;
            case OptionInfo:
                options.dryrun.info = optarg;
                break;
            case OptionCommission:
                options.commission = optarg;
                break;
            case OptionControllerExe:
                options.controllerExes.push_back(optarg);
                break;
            case 'h':
                std::fputs(Usage, stdout);
                return pendant::ExitOk;
            case OptionVersion:
                return commandline::printVersion(Program);
            default:
                return commandline::optionError(Program, opt, argv[optind - 1]);
        }
    }
    if (optind < argc) return usageError("unexpected argument '" + std::string(argv[optind]) + "'");
    if (!options.log.empty() && !options.journal.empty()) {
        return usageError("--log and --journal: give one console");
    }
    if (options.listen.empty()) return usageError("--listen needs an address");

    // The pendant only writes the command file, reads two files and signals
    // the controller: none of it needs root, and a root web server that
    // takes requests from a network is what it must never be.
    if (geteuid() == 0) {
        std::fprintf(stderr,
                     "%s: refusing to run as root: run it as the controller's user "
                     "(docs/pendant.md)\n",
                     Program);
        return pendant::ExitCannotStart;
    }
    // A capability the unit gives the pendant (CAP_KILL, to stop a root
    // controller) stays with it, but goes to no program it starts.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct stat st {};
    if (stat(options.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", Program, options.directory.c_str());
        return pendant::ExitCannotStart;
    }
    options.directory = absolute(options.directory);
    // The rig of the page's views, jog sizes and workspace check: the
    // controller's directory's rig file, read as the controller reads it.
    if (!loadRig(Program, (options.directory + "/" + RigFileName).c_str())) {
        return pendant::ExitCannotStart;
    }
    if (!options.log.empty() && options.log.front() != '/') {
        options.log =
            absolute(pendant::parentOf(options.log)) + "/" + pendant::baseName(options.log);
    }
    findDryRunTools(options.dryrun);
    findCommission(options.commission);

    std::string token;
    bool tokenCreated = false;
    if (options.tokenOnLoopback || !pendant::isLoopback(options.listen)) {
        if (options.tokenFile.empty()) options.tokenFile = defaultTokenFile();
        const pendant::TokenFile t = pendant::loadOrCreateToken(options.tokenFile);
        if (!t.ok) {
            std::fprintf(stderr, "%s: %s\n", Program, t.error.c_str());
            return pendant::ExitCannotStart;
        }
        token = t.token;
        tokenCreated = t.created;
    }

    // Every thread but the signal thread blocks the stop signals. An ignored
    // SIGINT or SIGTERM (a script's background job) would never reach
    // sigwait: both get their default back first. An ignored SIGHUP
    // (nohup) stays ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pendant::Pendant pendant(options, token, tokenCreated);
    std::thread signals([&stops, &pendant] {
        int got = 0;
        sigwait(&stops, &got);
        // A signal may come before the server listens, when a stop would
        // find nothing to end: it is asked again until it has ended.
        while (!pendant.finished()) {
            pendant.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(StopRetry_ms));
        }
    });
    const int status = pendant.run();
    // Ends the signal thread if the server ended by itself.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    return status;
}
