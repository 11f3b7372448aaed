#include <httplib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "motion/geometry.h"
#include "rig_json.h"
#include "web/commands.h"
#include "web/http.h"
#include "web/pendant.h"
#include "web/positions_file.h"

namespace pendant {

namespace {

// The rig as cablerig-info prints it (rig_json.h), with the pendant's jogs,
// its directory and console: the page draws and labels with these and
// restates none of them.
Json rigFacts(const Options& options, bool tokenRequired) {
    Json j = rigjson::rig(anchorPositions());
    Json sizes = Json::array();
    Json steps = Json::array();
    for (double mm : JogSizes_mm) {
        sizes.push_back(mm);
        steps.push_back(stepsOfMm(mm));
    }
    j["jog"] = {{"sizes_mm", sizes},
                {"steps", steps},
                {"servo_max_deg", ServoJogMax_deg},
                {"tilt_max_steps", TiltJogMax_steps},
                {"dwell_max_s", DwellMax_s}};
    j["directory"] = options.directory;
    j["console"] = !options.log.empty()       ? "the log file " + options.log
                   : !options.journal.empty() ? "the journal of " + options.journal
                                              : "";
    j["token_required"] = tokenRequired;
    return j;
}

// Cells across the anchor triangle of the top view's tension shading: 15 mm
// on the default rig, a few kB an answer.
constexpr int TensionMapColumns = 60;
// The heights /api/tension takes (mm above home): a hundred metres.
constexpr double TensionMapZMax_mm = 100000.0;

// The slice of ?z_mm=, or false for a value that is none.
bool sliceHeight(const httplib::Request& req, double& z_mm) {
    if (!req.has_param("z_mm")) return false;
    const std::string text = req.get_param_value("z_mm");
    char* end = nullptr;
    z_mm = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() &&
           std::fabs(z_mm) <= TensionMapZMax_mm;
}

}  // namespace

void Pendant::routes() {
    server_.Get("/",
                [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    // No icon: an empty answer, so the browser stops asking.
    server_.Get("/favicon.ico",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/login",
                 [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
    server_.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, Json{{"csrf", csrf_}, {"token_required", tokenRequired()}});
    });
    server_.Get("/api/rig", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, rigFacts(options_, tokenRequired()));
    });
    // The workspace over the slice at the effector's height, for the top
    // view's shading where a cable would go slack or overload.
    server_.Get("/api/tension", [](const httplib::Request& req, httplib::Response& res) {
        double z_mm = 0.0;
        if (!sliceHeight(req, z_mm)) {
            fail(res, 400, "give the slice's height as ?z_mm=, a number of mm within 100000");
            return;
        }
        reply(res, 200, rigjson::tensionMap(z_mm, TensionMapColumns, false, anchorPositions()));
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
    server_.Get("/api/events",
                [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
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
    // The control routes (ControlRoutes, http_head.h), on the control
    // server alone: the gate hands their POSTs to it and nothing else.
    control_.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
        immediateStop(req, res);
    });
    control_.Post("/api/hold", [this](const httplib::Request& req, httplib::Response& res) {
        control(req, res, HoldRequest);
    });
    control_.Post("/api/resume", [this](const httplib::Request& req, httplib::Response& res) {
        control(req, res, ResumeRequest);
    });
    control_.Post("/api/abort", [this](const httplib::Request& req, httplib::Response& res) {
        control(req, res, AbortRequest);
    });
    server_.Post("/api/dwell",
                 [this](const httplib::Request& req, httplib::Response& res) { dwell(req, res); });
    server_.Post("/api/dryrun",
                 [this](const httplib::Request& req, httplib::Response& res) { dryRun(req, res); });
    server_.Get("/api/commission", [this](const httplib::Request&, httplib::Response& res) {
        value(res, CommissionChannel);
    });
    server_.Post("/api/commission", [this](const httplib::Request& req, httplib::Response& res) {
        commission(req, res);
    });
    server_.Post("/api/mark",
                 [this](const httplib::Request& req, httplib::Response& res) { mark(req, res); });
    // The right path with the wrong method.
    for (const char* path : {"/api/command", "/api/stop", "/api/hold", "/api/resume", "/api/abort",
                             "/api/dwell", "/api/mark", "/login"}) {
        server_.Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST");
            fail(res, 405, "this changes something: it takes a POST");
        });
    }
    for (const char* path :
         {"/api/session", "/api/rig", "/api/tension", "/api/status", "/api/positions",
          "/api/pendant", "/api/console", "/api/events", "/api/dryrun.png"}) {
        server_.Post(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "GET");
            fail(res, 405, "this only reads: it takes a GET");
        });
    }
}

void Pendant::value(httplib::Response& res, Channel c) {
    replyText(res, 200, hub_.value(c));
}

void Pendant::events(const httplib::Request&, httplib::Response& res) {
    if (liveStreams_.fetch_add(1) >= LiveStreamsMax) {
        liveStreams_.fetch_sub(1);
        fail(res, 503,
             "too many pages are open on this pendant (at most " + std::to_string(LiveStreamsMax) +
                 "): close one");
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
            for (std::size_t c = 0; c < ChannelCount; ++c) {
                if (!changed[c].empty()) {
                    text +=
                        std::string("event: ") + ChannelNames[c] + "\ndata: " + changed[c] + "\n\n";
                }
            }
            if (poked) text += consoleEvent(*seen);
            if (text.empty()) text = ": nothing new\n\n";
            return sink.write(text.data(), text.size());
        },
        [this](bool) { liveStreams_.fetch_sub(1); });
}

std::string Pendant::consoleEvent(Hub::Seen& seen) {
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

}  // namespace pendant
