// cablerig-web: the browser pendant. A small web server that runs beside a
// controller, in its working directory but in a process of its own, and
// serves one page (page.html, built into this binary) with the controller's
// live state, jog buttons, teach and replay, a stop button and the console.
// It reads the status and positions files, writes commands only through the
// sender library (sender.h), and stops the controller with the immediate
// stop. docs/pendant.md is its description; docs/protocol.md that of the
// files it reads and writes.
#include <arpa/inet.h>
#include <getopt.h>
#include <httplib.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actuators/axes.h"
#include "commands/identity.h"
#include "commands/parse.h"
#include "common/config.h"
#include "motion/geometry.h"
#include "motion/workspace.h"
#include "rig_json.h"
#include "sender.h"
#include "web/access.h"
#include "web/commands.h"
#include "web/console.h"
#include "web/controller_stop.h"
#include "web/dryrun.h"
#include "web/paths.h"
#include "web/positions_file.h"

// The page, from page.html (programs/web/embed.cmake).
extern const unsigned char PendantPage[];
extern const std::size_t PendantPageSize;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* Program = "cablerig-web";
constexpr int ExitOk = 0;
constexpr int ExitCannotStart = 1;
constexpr int ExitUsage = 2;

constexpr int DefaultPort = 8314;
// Bytes of a request body: every request of the page is a small JSON object.
constexpr std::size_t RequestBodyMax = 4096;
// Worker threads of the server, and how many of them the live streams may
// hold (each open page holds one), so plain requests always find one.
constexpr std::size_t WorkerThreads = 16;
constexpr int LiveStreamsMax = 10;
// A live stream with nothing new sends a comment this often (s): a proxy or
// a phone's network does not drop it as idle, and a page closed or reloaded
// is noticed by the failed write within two of them, which frees its place.
constexpr int KeepAlive_s = 2;
// How long a command may wait to be taken (s): the controller takes a file
// within milliseconds once idle, and the pendant sends only to an idle one.
constexpr double TakeTimeout_s = 5.0;
// How long a request waits for the pendant's last send to see that its
// command, which the status already shows ended, is done (s).
constexpr double SettleWait_s = 1.0;
// The directory is looked at on every change inotify reports, at most this
// often, and at least this often (ms) for what inotify does not report (a
// controller killed without a word).
constexpr int WatchMinimum_ms = 50;
constexpr int WatchPeriod_ms = 250;
constexpr double RelativeTolerance = 1e-12;
constexpr int StopRetry_ms = 20;
constexpr const char* CookieName = "cablerig_pendant";
constexpr int CookieMaxAge_s = 365 * 24 * 3600;
constexpr const char* CsrfHeader = "X-Cablerig-CSRF";
constexpr const char* CsrfPlaceholder = "@CSRF@";
constexpr const char* NoncePlaceholder = "@NONCE@";
constexpr std::size_t NonceBytes = 16;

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
    "      --controller-exe=PATH  also take a process running PATH for a\n"
    "                        controller (an emulator, another build's name)\n"
    "  -h, --help            show this help and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 1 could not start, 2 usage.\n";

struct Options {
    std::string directory = ".";
    std::string listen = "127.0.0.1";
    int port = DefaultPort;
    bool tokenOnLoopback = false;
    std::string tokenFile;
    std::string log;
    std::string journal;
    std::string journalctl = "journalctl";
    pendant::DryRunTools dryrun;
    std::vector<std::string> controllerExes;
};

std::string dumped(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- The live state, and who waits for it -------------------------------------------

enum Channel { StatusChannel, PositionsChannel, PendantChannel, DryRunChannel, ChannelCount };
constexpr const char* ChannelNames[ChannelCount] = {"status", "positions", "pendant", "dryrun"};

class Hub {
  public:
    // Publishes a channel's new value; nothing happens when it is unchanged.
    void publish(Channel c, const std::string& value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (values_[c] == value) return;
            values_[c] = value;
            ++versions_[c];
        }
        changed_.notify_all();
    }
    void poke() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pokes_;
        }
        changed_.notify_all();
    }
    std::string value(Channel c) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_[c];
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // What one page has seen.
    struct Seen {
        std::array<std::uint64_t, ChannelCount> versions{};
        std::uint64_t pokes = 0;
        std::uint64_t consoleLine = 0;
        std::string consoleNote = "\x01";  // never a real note: the first look sends it
        bool started = false;
    };
    // Waits until something is newer than seen (or the timeout, or the stop);
    // the channels that changed are filled in, with their values.
    bool wait(Seen& seen, std::array<std::string, ChannelCount>& changed, bool& poked) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto newer = [&] {
            if (stopping_ || pokes_ != seen.pokes) return true;
            for (int c = 0; c < ChannelCount; ++c) {
                if (versions_[c] != seen.versions[c]) return true;
            }
            return false;
        };
        changed_.wait_for(lock, std::chrono::seconds(KeepAlive_s), newer);
        if (stopping_) return false;
        for (int c = 0; c < ChannelCount; ++c) {
            changed[c].clear();
            if (versions_[c] != seen.versions[c]) {
                changed[c] = values_[c];
                seen.versions[c] = versions_[c];
            }
        }
        poked = pokes_ != seen.pokes;
        seen.pokes = pokes_;
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::string, ChannelCount> values_;
    std::array<std::uint64_t, ChannelCount> versions_{};
    std::uint64_t pokes_ = 0;
    bool stopping_ = false;
};

// ---- The pendant's own command ------------------------------------------------------

// One command at a time: the page's buttons never queue moves behind a
// move. The send runs on a thread of its own through the sender library;
// the request that started it answers once the command is taken (or
// refused, or not taken), and the rest is pushed to the page.
class Sending {
  public:
    Sending(std::string directory, Hub& hub) : directory_(std::move(directory)), hub_(hub) {
        publish();
    }
    ~Sending() { shutDown(); }

    bool busy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return busyLocked();
    }
    std::string line() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return line_;
    }
    // Waits a little for a send to notice that its command has ended (the
    // sender looks every few milliseconds); true once none is under way.
    bool settle() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(SettleWait_s),
                                 [&] { return !busyLocked(); });
    }

    // Starts sending line unless a send is under way; waits until it is
    // taken or has ended. Returns false when busy.
    bool send(const std::string& line, bool& taken, bool& finished, std::string& message) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busyLocked()) return false;
        // The last send has ended, all but its last publish(), which takes
        // this lock: it is joined with the lock released.
        std::thread previous = std::move(worker_);
        taken_ = false;
        line_ = line;
        state_ = "sending";
        message_ = "waiting to be taken";
        ++serial_;
        worker_ = std::thread([this, line] { run(line); });
        lock.unlock();
        if (previous.joinable()) previous.join();
        lock.lock();
        changed_.wait_for(lock, std::chrono::duration<double>(TakeTimeout_s + 2.0),
                          [&] { return taken_ || !busyLocked(); });
        taken = taken_;
        finished = !busyLocked();
        message = message_;
        lock.unlock();
        publish();
        return true;
    }

    void shutDown() {
        interrupted_ = true;
        if (worker_.joinable()) worker_.join();
    }

  private:
    // A send is under way from "sending" until "done" or "failed"; mutex_ held.
    bool busyLocked() const { return state_ == "sending" || state_ == "running"; }

    void run(const std::string& line) {
        sender::SendOptions options;
        options.directory = directory_;
        options.takeTimeout_s = TakeTimeout_s;
        options.maxWait_s = 0.0;
        options.interrupted = [this] { return interrupted_.load(); };
        options.onProgress = [this](const sender::Progress& p) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (p.taken && !taken_) {
                    taken_ = true;
                    state_ = "running";
                    message_ = "taken: running";
                }
                if (p.taken && p.replayRecords > 0) {
                    message_ = "running: replay record " + std::to_string(p.replayRecord) + " of " +
                               std::to_string(p.replayRecords);
                }
            }
            changed_.notify_all();
            publish();
        };
        const sender::SendReport report = sender::sendCommand(line, options);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken_ = report.taken;
            state_ = report.outcome == sender::Outcome::Done ? "done" : "failed";
            message_ = describe(line, report);
        }
        changed_.notify_all();
        publish();
    }

    static std::string describe(const std::string& line, const sender::SendReport& r) {
        switch (r.outcome) {
            case sender::Outcome::Done:
                return line + ": done";
            case sender::Outcome::NotTaken:
                return line + " was not taken within " + std::to_string(int(TakeTimeout_s)) +
                       " s (the controller is busy or not running); it was taken back and will "
                       "not run";
            case sender::Outcome::Busy:
                return "another command file waited the whole time (" + r.detail + "): " + line +
                       " was not sent";
            case sender::Outcome::Replaced:
                return "another writer replaced or removed the command file before it was "
                       "taken: " +
                       line + " did not run";
            case sender::Outcome::StillRunning:
                return line + " is still running";
            case sender::Outcome::ControllerStopped:
                return r.detail == "not started"
                           ? "the controller stopped before " + line +
                                 " began; its file stays and runs at the next start"
                           : "the controller stopped before " + line + " ended";
            case sender::Outcome::LostTrack:
                return line + ": its file is gone and the status no longer tells whether it ran";
            case sender::Outcome::FileError:
                return line + " could not be sent: " + r.detail;
            case sender::Outcome::Interrupted:
                return r.taken ? "the pendant stopped; " + line + " keeps running"
                               : "the pendant stopped; " + line + " was taken back";
        }
        return line;
    }

    // Under the lock to the end: two threads publishing at once must not
    // leave the older state as the last word.
    void publish() {
        std::lock_guard<std::mutex> lock(mutex_);
        Json j;
        j["busy"] = busyLocked();
        j["line"] = line_;
        j["state"] = state_;
        j["message"] = message_;
        j["serial"] = serial_;
        hub_.publish(PendantChannel, dumped(j));
    }

    std::string directory_;
    Hub& hub_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    std::atomic<bool> interrupted_{false};
    bool taken_ = false;
    std::string line_;
    std::string state_ = "idle";
    std::string message_;
    unsigned long serial_ = 0;
};

// ---- Watching the working directory ---------------------------------------------------

// What a name of the working directory holds: nothing, or a file in one
// version (commands/identity.h).
using Named = std::optional<FileIdentity>;

Named identityOf(const std::string& path) {
    FileIdentity id{};
    if (!identityOfName(path.c_str(), id)) return std::nullopt;
    return id;
}

bool changed(const Named& before, const Named& now) {
    if (before.has_value() != now.has_value()) return true;
    return before.has_value() && !sameVersion(*before, *now);
}

Json positionsJson(const std::string& directory) {
    const pendant::PositionsRead read = pendant::readPositionsFile(directory);
    Json j;
    j["exists"] = read.exists;
    j["version"] = read.version;
    j["error"] = read.error;
    Json records = Json::array();
    const pendant::PositionsScan scan = pendant::scanPositions(read.bytes);
    const std::array<Point, 3> anchors = anchorPositions();
    for (const pendant::StoredRecord& r : scan.records) {
        const PositionRecord& f = r.fields;
        const Json verdict = rigjson::workspace(f.x, f.y, f.z, anchors);
        records.push_back(
            Json{{"x", f.x},
                 {"y", f.y},
                 {"z", f.z},
                 {"s3", f.s3},
                 {"s4", f.s4},
                 {"s5", f.s5},
                 {"dwell", f.sleep_s},
                 {"inside", verdict["limit"] == workspaceLimitName(WorkspaceLimit::Inside)},
                 {"why", verdict["why"]}});
    }
    j["records"] = records;
    j["incomplete_fields"] = scan.incompleteFields;
    return j;
}

class Watcher {
  public:
    Watcher(const Options& options, Hub& hub, pendant::ConsoleBuffer& console)
        : options_(options), hub_(hub), console_(console) {
        if (!options.log.empty()) tail_ = std::make_unique<pendant::LogTail>(options.log);
    }
    ~Watcher() { stop(); }

    void start() {
        lookNow(true);
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Looks now (after the pendant changed something itself); the first
    // look publishes every channel whatever it finds.
    void lookNow(bool first = false) {
        std::lock_guard<std::mutex> lock(lookMutex_);
        const std::string statusPath = options_.directory + "/" + StatusFileName;
        const Named status = identityOf(statusPath);
        sender::Status s;
        std::string why;
        const bool statusChanged = first || changed(statusId_, status);
        if (statusChanged) {
            statusId_ = status;
            lastRead_ = sender::readStatus(options_.directory, s, why);
            lastStatus_ = s;
            lastWhy_ = why;
            // Parsed once per version of the file, not on every look.
            const Json file = lastRead_ == sender::StatusRead::Ok
                                  ? Json::parse(lastStatus_.json, nullptr, false)
                                  : Json();
            lastFile_ = file.is_discarded() ? Json() : file;
        }
        const bool running =
            lastRead_ == sender::StatusRead::Ok && sender::controllerRunning(lastStatus_);
        Json j;
        j["running"] = running;
        switch (lastRead_) {
            case sender::StatusRead::Ok: {
                j["status"] = lastFile_;
                j["problem"] = running ? "" : describeStopped(lastStatus_);
                break;
            }
            case sender::StatusRead::Missing:
                j["status"] = nullptr;
                j["problem"] = std::string("no controller has run in ") + options_.directory +
                               " yet (no " + StatusFileName + ")";
                break;
            case sender::StatusRead::Malformed:
            case sender::StatusRead::Unreadable:
                j["status"] = nullptr;
                j["problem"] = std::string("cannot read ") + StatusFileName + ": " + lastWhy_;
                break;
        }
        j["command_waiting"] = identityOf(options_.directory + "/" + CommandFileName).has_value();
        hub_.publish(StatusChannel, dumped(j));

        const Named positions = identityOf(options_.directory + "/" + PositionsFileName);
        if (first || changed(positionsId_, positions)) {
            positionsId_ = positions;
            hub_.publish(PositionsChannel, dumped(positionsJson(options_.directory)));
        }
        if (tail_) tail_->poll(console_);
    }

  private:
    void loop() {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) {
            inotify_add_watch(fd, options_.directory.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                  IN_MODIFY | IN_ATTRIB);
        }
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (fd >= 0) {
                ::poll(&p, 1, WatchPeriod_ms);
                alignas(inotify_event) char events[4096];
                while (read(fd, events, sizeof events) > 0) {
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(WatchPeriod_ms));
            }
            lookNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(WatchMinimum_ms));
        }
        if (fd >= 0) close(fd);
    }

    static std::string describeStopped(const sender::Status& s) {
        if (s.stopped) {
            return "the controller (process " + std::to_string(s.pid) +
                   ") has stopped: " + s.stopReason + ", exit status " +
                   std::to_string(s.exitStatus);
        }
        return "the controller (process " + std::to_string(s.pid) +
               ") is gone without a word: this is its last status";
    }

    const Options& options_;
    Hub& hub_;
    pendant::ConsoleBuffer& console_;
    std::unique_ptr<pendant::LogTail> tail_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex lookMutex_;
    Named statusId_;
    Named positionsId_;
    sender::StatusRead lastRead_ = sender::StatusRead::Missing;
    sender::Status lastStatus_;
    Json lastFile_;  // lastStatus_.json parsed (null when it does not parse)
    std::string lastWhy_;
};

// ---- The rig's facts ---------------------------------------------------------------

// The rig as cablerig-info prints it (rig_json.h), with the pendant's jogs,
// its directory and console: the page draws and labels with these and
// restates none of them.
Json rigFacts(const Options& options, bool tokenRequired) {
    Json j = rigjson::rig(anchorPositions());
    Json sizes = Json::array();
    Json steps = Json::array();
    for (double mm : pendant::JogSizes_mm) {
        sizes.push_back(mm);
        steps.push_back(pendant::stepsOfMm(mm));
    }
    j["jog"] = {{"sizes_mm", sizes},
                {"steps", steps},
                {"servo_max_deg", pendant::ServoJogMax_deg},
                {"tilt_max_steps", pendant::TiltJogMax_steps},
                {"dwell_max_s", pendant::DwellMax_s}};
    j["directory"] = options.directory;
    j["console"] = !options.log.empty()       ? "the log file " + options.log
                   : !options.journal.empty() ? "the journal of " + options.journal
                                              : "";
    j["token_required"] = tokenRequired;
    return j;
}

// ---- Requests ------------------------------------------------------------------------

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dumped(body) + "\n", "application/json");
}

void fail(httplib::Response& res, int status, const std::string& error, bool refused = false) {
    Json j{{"ok", false}, {"error", error}};
    if (refused) j["refused"] = true;
    reply(res, status, j);
}

// The body of a POST as a JSON object; an empty body is {}.
bool jsonBody(const httplib::Request& req, httplib::Response& res, Json& out) {
    if (req.body.empty()) {
        out = Json::object();
        return true;
    }
    out = Json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
        fail(res, 400, "malformed JSON in the request body");
        return false;
    }
    if (!out.is_object()) {
        fail(res, 400, "the request body must be a JSON object");
        return false;
    }
    return true;
}

std::string escapedHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Headers of every page: no framing (the buttons move a machine), scripts
// and styles only of this response, nothing fetched from elsewhere.
void pageHeaders(httplib::Response& res, const std::string& nonce) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                       nonce +
                       "'; img-src 'self'; connect-src 'self'; form-action 'self'; "
                       "frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

const char* const LoginPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>cablerig pendant: token</title><style nonce=\"@NONCE@\">"
    "body{font-family:sans-serif;margin:2em auto;max-width:28em;padding:0 1em}"
    "input{font-size:1.1em;width:100%;box-sizing:border-box;padding:.4em}"
    "button{font-size:1.1em;margin-top:.6em;padding:.4em 1.2em}.error{color:#b00}</style>"
    "</head><body><h1>cablerig pendant</h1>@MESSAGE@"
    "<p>This pendant asks for its token. It was printed when the pendant first started, "
    "and is kept in its token file (docs/pendant.md).</p>"
    "<form method=\"post\" action=\"/login\"><label>Token "
    "<input name=\"token\" type=\"password\" autocomplete=\"current-password\" autofocus>"
    "</label><button type=\"submit\">Open the pendant</button></form></body></html>";

// After the token: a same-site step to the page, so that the SameSite=Strict
// cookie goes with it also when the link was opened from another site.
const char* const EnteredPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>cablerig pendant</title></head>"
    "<body><p><a href=\"/\">Open the pendant</a></p></body></html>";

class Pendant {
  public:
    // token: "" when none is required; tokenNew: made now, so shown once.
    Pendant(Options options, std::string token, bool tokenNew)
        : options_(std::move(options)),
          token_(std::move(token)),
          tokenShown_(tokenNew),
          csrf_(pendant::randomHex(pendant::TokenBytes)),
          console_([this] { hub_.poke(); }),
          sending_(options_.directory, hub_),
          watcher_(options_, hub_, console_) {
        hosts_ = {options_.listen, "localhost", "127.0.0.1", "::1"};
        if (options_.log.empty() && options_.journal.empty()) {
            console_.setNote(
                "no console: the pendant was started without --log FILE or --journal UNIT, so "
                "it cannot show the controller's output (docs/pendant.md)");
        }
        hub_.publish(DryRunChannel, dumped(Json{{"state", "none"}}));
    }

    bool tokenRequired() const { return !token_.empty(); }

    int run() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
        server_.set_payload_max_length(RequestBodyMax);
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
        server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            switch (res.status) {
                case 404:
                    fail(res, 404, "no such page: " + req.path);
                    break;
                case 413:
                    fail(res, 413,
                         "the request is larger than " + std::to_string(RequestBodyMax) + " bytes");
                    break;
                case 414:
                    fail(res, 414, "the request's address is too long");
                    break;
                case 400:
                    fail(res, 400, "malformed request");
                    break;
                default:
                    fail(res, res.status,
                         "request failed (HTTP " + std::to_string(res.status) + ")");
            }
        });
        server_.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "internal error";
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what += std::string(": ") + e.what();
                } catch (...) {
                }
                fail(res, 500, what);
            });
        routes();
        int port = options_.port;
        if (port == 0) {
            port = server_.bind_to_any_port(options_.listen);
            if (port < 0) return bindFailed();
        } else if (!server_.bind_to_port(options_.listen, port)) {
            return bindFailed();
        }
        port_ = port;
        announce();
        watcher_.start();
        if (!options_.journal.empty()) {
            journal_ =
                std::make_unique<pendant::JournalFollower>(options_.journal, options_.journalctl);
            journal_->start(console_);
        }
        const bool listened = server_.listen_after_bind();
        finished_ = true;
        shutDown();
        return listened ? ExitOk : ExitCannotStart;
    }

    // Ends the server; does nothing before it listens (call it again).
    void stop() {
        hub_.stop();
        server_.stop();
    }
    bool finished() const { return finished_; }

  private:
    int bindFailed() {
        std::fprintf(stderr, "%s: cannot listen on %s port %d: %s\n", Program,
                     options_.listen.c_str(), options_.port, std::strerror(errno));
        return ExitCannotStart;
    }

    void announce() {
        std::string host = options_.listen;
        if (host == "0.0.0.0" || host == "::") {
            char name[HOST_NAME_MAX + 1] = {};
            gethostname(name, sizeof name - 1);
            host = name;
        } else if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        const std::string url = "http://" + host + ":" + std::to_string(port_) + "/";
        std::printf("%s: the pendant of the controller in %s\n", Program,
                    options_.directory.c_str());
        if (!tokenRequired()) {
            std::printf("%s: open %s (this machine only)\n", Program, url.c_str());
        } else if (tokenShown_) {
            std::printf("%s: open %s?token=%s\n", Program, url.c_str(), token_.c_str());
            std::printf(
                "%s: (this link holds the token; it is printed only this once, and "
                "kept in %s)\n",
                Program, options_.tokenFile.c_str());
        } else {
            std::printf("%s: open %s and enter the token kept in %s\n", Program, url.c_str(),
                        options_.tokenFile.c_str());
        }
        std::fflush(stdout);
    }

    void shutDown() {
        hub_.stop();
        watcher_.stop();
        if (journal_) journal_->stop();
        sending_.shutDown();
    }

    bool loggedIn(const httplib::Request& req) const {
        if (!tokenRequired()) return true;
        return pendant::sameSecret(pendant::cookieValue(req.get_header_value("Cookie"), CookieName),
                                   token_);
    }

    // Before any route: the Host on the loopback without a token, the token,
    // and for every POST the CSRF value, the same origin and a JSON body.
    httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!tokenRequired() &&
            !pendant::hostAllowed(req.get_header_value("Host"), hosts_, port_)) {
            fail(res, 403,
                 "this pendant answers only to the addresses it listens on (Host: " +
                     req.get_header_value("Host") + ")");
            return R::Handled;
        }
        const bool post = req.method == "POST";
        const std::string origin = req.get_header_value("Origin");
        if (post && !origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            fail(res, 403, "a request from another site (Origin: " + origin + ") is refused");
            return R::Handled;
        }
        if (req.path == "/" || req.path == "/login" || req.path == "/favicon.ico") {
            return R::Unhandled;
        }
        if (!loggedIn(req)) {
            fail(res, 401,
                 "not logged in: open the pendant's link with its token, or enter the "
                 "token on its page");
            return R::Handled;
        }
        if (post) {
            if (!pendant::sameSecret(req.get_header_value(CsrfHeader), csrf_)) {
                Json j{{"ok", false},
                       {"error", "the request lacks the page's CSRF value: reload the page"},
                       {"csrf", true}};
                reply(res, 403, j);
                return R::Handled;
            }
            const std::string type = req.get_header_value("Content-Type");
            if (type.compare(0, 16, "application/json") != 0) {
                fail(res, 415, "the request body must be JSON (Content-Type: application/json)");
                return R::Handled;
            }
        }
        return R::Unhandled;
    }

    void routes() {
        server_.Get(
            "/", [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
        // No icon: an empty answer, so the browser stops asking.
        server_.Get("/favicon.ico",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server_.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
            login(req, res);
        });
        server_.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, Json{{"csrf", csrf_}, {"token_required", tokenRequired()}});
        });
        server_.Get("/api/rig", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, rigFacts(options_, tokenRequired()));
        });
        server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            value(res, StatusChannel);
        });
        server_.Get("/api/positions", [this](const httplib::Request&, httplib::Response& res) {
            value(res, PositionsChannel);
        });
        server_.Get("/api/pendant", [this](const httplib::Request&, httplib::Response& res) {
            value(res, PendantChannel);
        });
        server_.Get("/api/console", [this](const httplib::Request&, httplib::Response& res) {
            std::uint64_t last = 0;
            const std::vector<std::string> lines = console_.since(0, last);
            reply(res, 200, Json{{"lines", lines}, {"last", last}, {"note", console_.note()}});
        });
        server_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            events(req, res);
        });
        server_.Get("/api/dryrun", [this](const httplib::Request&, httplib::Response& res) {
            value(res, DryRunChannel);
        });
        server_.Get("/api/dryrun.png", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(dryRunMutex_);
            if (dryRunPng_.empty()) {
                fail(res, 404, "no dry-run picture yet: run the dry run first");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(dryRunPng_, "image/png");
        });
        server_.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
            command(req, res);
        });
        server_.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
            Json body;
            if (!jsonBody(req, res, body)) return;
            const pendant::StopResult r =
                pendant::stopController(options_.directory, options_.controllerExes);
            reply(res, r.status,
                  Json{{"ok", r.signalled},
                       {r.signalled ? "message" : "error", r.message},
                       {"pid", r.pid}});
            watcher_.lookNow();
        });
        server_.Post("/api/dwell", [this](const httplib::Request& req, httplib::Response& res) {
            dwell(req, res);
        });
        server_.Post("/api/dryrun", [this](const httplib::Request& req, httplib::Response& res) {
            dryRun(req, res);
        });
        // The right path with the wrong method.
        for (const char* path : {"/api/command", "/api/stop", "/api/dwell", "/login"}) {
            server_.Get(path, [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Allow", "POST");
                fail(res, 405, "this changes something: it takes a POST");
            });
        }
        for (const char* path :
             {"/api/session", "/api/rig", "/api/status", "/api/positions", "/api/pendant",
              "/api/console", "/api/events", "/api/dryrun.png"}) {
            server_.Post(path, [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Allow", "GET");
                fail(res, 405, "this only reads: it takes a GET");
            });
        }
    }

    void value(httplib::Response& res, Channel c) {
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_content(hub_.value(c) + "\n", "application/json");
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        const std::string nonce = pendant::randomHex(NonceBytes);
        pageHeaders(res, nonce);
        if (tokenRequired() && !loggedIn(req)) {
            const std::string given = req.get_param_value("token");
            if (!given.empty() && pendant::sameSecret(given, token_)) {
                setCookie(res);
                res.set_content(EnteredPage, "text/html; charset=utf-8");
                return;
            }
            const std::string message =
                given.empty() ? "" : "<p class=\"error\">That is not this pendant's token.</p>";
            res.status = given.empty() ? 200 : 403;
            res.set_content(
                replacedAll(replacedAll(LoginPage, NoncePlaceholder, nonce), "@MESSAGE@", message),
                "text/html; charset=utf-8");
            return;
        }
        std::string text(reinterpret_cast<const char*>(PendantPage), PendantPageSize);
        text = replacedAll(std::move(text), CsrfPlaceholder, escapedHtml(csrf_));
        text = replacedAll(std::move(text), NoncePlaceholder, nonce);
        res.set_content(text, "text/html; charset=utf-8");
    }

    void setCookie(httplib::Response& res) {
        res.set_header("Set-Cookie", std::string(CookieName) + "=" + token_ +
                                         "; Path=/; Max-Age=" + std::to_string(CookieMaxAge_s) +
                                         "; HttpOnly; SameSite=Strict");
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        const std::string nonce = pendant::randomHex(NonceBytes);
        pageHeaders(res, nonce);
        if (!tokenRequired()) {
            res.set_content(EnteredPage, "text/html; charset=utf-8");
            return;
        }
        // The form's body: token=HEX (URL-encoded; hex needs no decoding).
        const std::string given = req.get_param_value("token");
        if (!pendant::sameSecret(given, token_)) {
            res.status = 403;
            res.set_content(
                replacedAll(replacedAll(LoginPage, NoncePlaceholder, nonce), "@MESSAGE@",
                            "<p class=\"error\">That is not this pendant's token.</p>"),
                "text/html; charset=utf-8");
            return;
        }
        setCookie(res);
        res.set_content(EnteredPage, "text/html; charset=utf-8");
    }

    void events(const httplib::Request&, httplib::Response& res) {
        if (liveStreams_.fetch_add(1) >= LiveStreamsMax) {
            liveStreams_.fetch_sub(1);
            fail(res, 503,
                 "too many pages are open on this pendant (at most " +
                     std::to_string(LiveStreamsMax) + "): close one");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto seen = std::make_shared<Hub::Seen>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](std::size_t, httplib::DataSink& sink) {
                std::array<std::string, ChannelCount> changed;
                bool poked = false;
                // The first look finds every channel newer than nothing, so
                // a page gets the whole state at once, then only changes.
                const bool first = !seen->started;
                seen->started = true;
                if (!hub_.wait(*seen, changed, poked)) return false;
                std::string text;
                if (first) {
                    text += "retry: 1000\n\n";
                    poked = true;
                }
                for (int c = 0; c < ChannelCount; ++c) {
                    if (!changed[c].empty()) {
                        text += std::string("event: ") + ChannelNames[c] + "\ndata: " + changed[c] +
                                "\n\n";
                    }
                }
                if (poked) text += consoleEvent(*seen);
                if (text.empty()) text = ": nothing new\n\n";
                return sink.write(text.data(), text.size());
            },
            [this](bool) { liveStreams_.fetch_sub(1); });
    }

    std::string consoleEvent(Hub::Seen& seen) {
        std::uint64_t last = 0;
        const std::vector<std::string> lines = console_.since(seen.consoleLine, last);
        const std::string note = console_.note();
        if (lines.empty() && note == seen.consoleNote) return "";
        const bool reset = seen.consoleLine == 0;
        seen.consoleLine = last;
        seen.consoleNote = note;
        return "event: console\ndata: " +
               dumped(Json{{"lines", lines}, {"note", note}, {"reset", reset}}) + "\n\n";
    }

    // Why no command can be sent now, or "" (and the status read).
    std::string notReady(sender::Status& status, bool& running) {
        std::string why;
        running = false;
        switch (sender::readStatus(options_.directory, status, why)) {
            case sender::StatusRead::Ok:
                break;
            case sender::StatusRead::Missing:
                return "no controller runs in " + options_.directory +
                       " (no status file): start it first";
            case sender::StatusRead::Malformed:
            case sender::StatusRead::Unreadable:
                return std::string("cannot read ") + StatusFileName + ": " + why;
        }
        running = sender::controllerRunning(status);
        if (!running) {
            return status.stopped ? "the controller has stopped (" + status.stopReason +
                                        "): start it again first"
                                  : "the controller is not running: start it first";
        }
        if (std::fabs(status.stepsPerMm - StepsPermm) > RelativeTolerance * StepsPermm) {
            return "the controller was built with " + std::to_string(status.stepsPerMm) +
                   " steps per mm, the pendant with " + std::to_string(StepsPermm) +
                   ": build both from the same source";
        }
        if (sending_.busy() && !(status.state == "idle" && sending_.settle())) {
            return "the last command from the pendant (" + sending_.line() +
                   ") is still running: wait for it, or STOP";
        }
        if (status.state != "idle") {
            return "the controller is " + status.state +
                   (status.doing.empty() ? "" : " (" + status.doing + ")") +
                   ": wait for it, or STOP";
        }
        return "";
    }

    void command(const httplib::Request& req, httplib::Response& res) {
        Json body;
        if (!jsonBody(req, res, body)) return;
        const pendant::Composed composed = pendant::composeCommand(body);
        if (!composed.ok) {
            fail(res, 400, composed.error);
            return;
        }
        const std::string& line = composed.line;
        // The sender's own checks, as for any command typed at a terminal.
        const std::string judged = sender::judgeCommand(line);
        if (!judged.empty()) {
            fail(res, 422, "refused " + line + ": " + judged, true);
            return;
        }
        sender::Status status;
        bool running = false;
        const std::string busy = notReady(status, running);
        if (!busy.empty()) {
            fail(res, 409, busy);
            return;
        }
        const auto lastRecord = sender::lastStoredPosition(options_.directory);
        const sender::Position from = sender::nextStart(&status, running, lastRecord);
        const auto refusals = sender::workspaceRefusals({line}, from, lastRecord);
        if (!refusals.empty()) {
            fail(res, 422, "refused " + line + ": " + refusals.front().why, true);
            return;
        }
        bool taken = false;
        bool finished = false;
        std::string message;
        if (!sending_.send(line, taken, finished, message)) {
            fail(res, 409,
                 "the last command from the pendant (" + sending_.line() +
                     ") is still running: wait for it, or STOP");
            return;
        }
        if (!taken) {
            fail(res, 409, message);
            return;
        }
        reply(res, finished ? 200 : 202,
              Json{{"ok", true},
                   {"line", line},
                   {"result", finished ? "done" : "running"},
                   {"message", message}});
    }

    void dwell(const httplib::Request& req, httplib::Response& res) {
        Json body;
        if (!jsonBody(req, res, body)) return;
        for (const auto& item : body.items()) {
            if (item.key() != "record" && item.key() != "seconds" && item.key() != "version") {
                fail(res, 400, "unexpected field \"" + item.key() + "\"");
                return;
            }
        }
        const auto record = body.find("record");
        const auto seconds = body.find("seconds");
        const auto version = body.find("version");
        if (record == body.end() || !record->is_number_integer() || record->get<long long>() < 1) {
            fail(res, 400, "\"record\" must be a record's number, from 1");
            return;
        }
        if (seconds == body.end() || !seconds->is_number_integer() ||
            seconds->get<long long>() < 0 || seconds->get<long long>() > pendant::DwellMax_s) {
            fail(res, 400,
                 "\"seconds\" must be whole seconds from 0 to " +
                     std::to_string(pendant::DwellMax_s));
            return;
        }
        if (version == body.end() || !version->is_string()) {
            fail(res, 400, "\"version\" must be the positions file's version from its list");
            return;
        }
        const auto blocker = [this]() -> std::string {
            if (sending_.busy() && !sending_.settle()) {
                return "a command from the pendant is still running";
            }
            sender::Status status;
            std::string why;
            const sender::StatusRead read = sender::readStatus(options_.directory, status, why);
            if (read == sender::StatusRead::Malformed || read == sender::StatusRead::Unreadable) {
                return std::string("cannot read ") + StatusFileName + ": " + why;
            }
            if (read == sender::StatusRead::Ok && sender::controllerRunning(status) &&
                status.state != "idle") {
                return "the controller is " + status.state +
                       ": a dwell is changed only while it is idle";
            }
            if (identityOf(options_.directory + "/" + CommandFileName).has_value()) {
                return std::string("a command waits in ") + CommandFileName +
                       ": a dwell is changed only while nothing waits";
            }
            return "";
        };
        const pendant::DwellEdit edit = pendant::setDwell(
            options_.directory, static_cast<std::size_t>(record->get<long long>() - 1),
            static_cast<std::int32_t>(seconds->get<long long>()), version->get<std::string>(),
            blocker);
        watcher_.lookNow();
        if (!edit.ok) {
            fail(res, edit.status, edit.error);
            return;
        }
        reply(res, 200, Json{{"ok", true}});
    }

    void dryRun(const httplib::Request& req, httplib::Response& res) {
        Json body;
        if (!jsonBody(req, res, body)) return;
        std::unique_lock<std::mutex> running(dryRunRunning_, std::try_to_lock);
        if (!running.owns_lock()) {
            fail(res, 409, "a dry run is under way: its picture comes when it ends");
            return;
        }
        const pendant::PositionsRead read = pendant::readPositionsFile(options_.directory);
        if (!read.error.empty()) {
            fail(res, 409, read.error);
            return;
        }
        if (!read.exists || pendant::scanPositions(read.bytes).records.empty()) {
            fail(res, 409,
                 std::string("nothing is stored: ") + PositionsFileName +
                     " holds no record to dry-run");
            return;
        }
        hub_.publish(DryRunChannel, dumped(Json{{"state", "running"}, {"version", read.version}}));
        const pendant::DryRunResult r = pendant::runDryRun(options_.dryrun, read.bytes);
        unsigned long serial = 0;
        {
            std::lock_guard<std::mutex> lock(dryRunMutex_);
            if (r.ran) dryRunPng_ = r.png;
            serial = ++dryRunSerial_;
        }
        const Json j{{"state", r.ran ? "done" : "failed"},
                     {"version", read.version},
                     {"serial", serial},
                     {"outside", r.outside},
                     {"summary", r.summary},
                     {"picture", r.ran ? "/api/dryrun.png?serial=" + std::to_string(serial) : ""}};
        hub_.publish(DryRunChannel, dumped(j));
        Json answer = j;
        answer["ok"] = r.ran;
        if (!r.ran) answer["error"] = "the dry run failed";
        reply(res, r.ran ? 200 : 500, answer);
    }

    Options options_;
    std::string token_;
    bool tokenShown_;
    std::string csrf_;
    Hub hub_;
    pendant::ConsoleBuffer console_;
    Sending sending_;
    Watcher watcher_;
    std::unique_ptr<pendant::JournalFollower> journal_;
    httplib::Server server_;
    std::vector<std::string> hosts_;
    int port_ = 0;
    std::atomic<int> liveStreams_{0};
    std::atomic<bool> finished_{false};
    std::mutex dryRunRunning_;
    std::mutex dryRunMutex_;
    std::string dryRunPng_;
    unsigned long dryRunSerial_ = 0;
};

// ---- Start-up -------------------------------------------------------------------------

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                 message.c_str(), Program);
    return ExitUsage;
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
    OptionControllerExe,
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
    Options options;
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
        {"controller-exe", required_argument, nullptr, OptionControllerExe},
        {"help", no_argument, nullptr, 'h'},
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
            case OptionControllerExe:
                options.controllerExes.push_back(optarg);
                break;
            case 'h':
                std::fputs(Usage, stdout);
                return ExitOk;
            case ':':
                return usageError(std::string("option ") + argv[optind - 1] + " needs an argument");
            default:
                return usageError(std::string("unknown option ") + argv[optind - 1]);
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
        return ExitCannotStart;
    }
    // A capability the unit gives the pendant (CAP_KILL, to stop a root
    // controller) stays with it, but goes to no program it starts.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct stat st {};
    if (stat(options.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", Program, options.directory.c_str());
        return ExitCannotStart;
    }
    options.directory = absolute(options.directory);
    if (!options.log.empty() && options.log.front() != '/') {
        options.log =
            absolute(pendant::parentOf(options.log)) + "/" + pendant::baseName(options.log);
    }
    findDryRunTools(options.dryrun);

    std::string token;
    bool tokenCreated = false;
    if (options.tokenOnLoopback || !pendant::isLoopback(options.listen)) {
        if (options.tokenFile.empty()) options.tokenFile = defaultTokenFile();
        const pendant::TokenFile t = pendant::loadOrCreateToken(options.tokenFile);
        if (!t.ok) {
            std::fprintf(stderr, "%s: %s\n", Program, t.error.c_str());
            return ExitCannotStart;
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

    Pendant pendant(options, token, tokenCreated);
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
