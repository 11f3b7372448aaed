#include "commands/queue_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace queue {

namespace {

struct VerbName {
    Verb verb;
    const char* word;
};
constexpr VerbName Verbs[] = {
    {Verb::Segment, "segment"}, {Verb::Dwell, "dwell"},   {Verb::Servo, "servo"},
    {Verb::Jog, "jog"},         {Verb::Cancel, "cancel"}, {Verb::Hold, "hold"},
    {Verb::Resume, "resume"},   {Verb::Abort, "abort"},   {Verb::Position, "position"},
    {Verb::Status, "status"},
};

struct ReasonName {
    Reason reason;
    const char* word;
};
constexpr ReasonName Reasons[] = {
    {Reason::Syntax, "syntax"},
    {Reason::Number, "number"},
    {Reason::Order, "order"},
    {Reason::Workspace, "workspace"},
    {Reason::Unconfirmed, "unconfirmed"},
    {Reason::State, "state"},
};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t space = line.find(' ', i);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        out.push_back(line.substr(i, end - i));
        i = end + 1;
        if (space == std::string_view::npos) break;
    }
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// -?[0-9]+(\.[0-9]+)?, converted; false for anything else.
bool readDecimal(std::string_view w, double& out) {
    std::size_t i = 0;
    if (i < w.size() && w[i] == '-') ++i;
    const std::size_t intStart = i;
    while (i < w.size() && isDigit(w[i])) ++i;
    if (i == intStart) return false;
    if (i < w.size() && w[i] == '.') {
        ++i;
        const std::size_t fracStart = i;
        while (i < w.size() && isDigit(w[i])) ++i;
        if (i == fracStart) return false;
    }
    // At most 40 characters: any longer is no number of this protocol.
    if (i != w.size() || w.size() > 40) return false;
    char buffer[48];
    w.copy(buffer, w.size());
    buffer[w.size()] = '\0';
    out = std::strtod(buffer, nullptr);
    return std::isfinite(out);
}

// [0-9]+ within 0..max; false for anything else.
bool readWhole(std::string_view w, std::uint64_t max, std::uint64_t& out) {
    if (w.empty() || w.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : w) {
        if (!isDigit(c)) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// A whole number that may be negative, within -max..max.
bool readInteger(std::string_view w, std::int64_t max, std::int64_t& out) {
    bool negative = false;
    if (!w.empty() && w[0] == '-') {
        negative = true;
        w.remove_prefix(1);
    }
    std::uint64_t v = 0;
    if (!readWhole(w, static_cast<std::uint64_t>(max), v)) return false;
    out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
}

std::string text(std::string_view w) {
    return std::string(w);
}

bool fail(ParseError& e, Reason r, std::string why) {
    e.reason = r;
    e.text = std::move(why);
    return false;
}

bool readCoordinates(const std::vector<std::string_view>& w, std::size_t at, Request& r,
                     ParseError& e) {
    double* const targets[3] = {&r.x_mm, &r.y_mm, &r.z_mm};
    const char* const names[3] = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!readDecimal(w[at + i], *targets[i])) {
            return fail(e, Reason::Syntax,
                        std::string(names[i]) + " '" + text(w[at + i]) + "' is no decimal number");
        }
        if (!(std::fabs(*targets[i]) <= MaxCoordinate_mm)) {
            return fail(
                e, Reason::Number,
                std::string(names[i]) + " " + text(w[at + i]) + " mm is beyond +-100000 mm");
        }
    }
    return true;
}

bool readFeed(std::string_view w, bool rapidAllowed, Request& r, ParseError& e) {
    if (rapidAllowed && w == "rapid") {
        r.rapid = true;
        r.feed_mm_min = 0;
        return true;
    }
    if (!readDecimal(w, r.feed_mm_min)) {
        return fail(e, Reason::Syntax, "feed '" + text(w) + "' is no decimal number");
    }
    if (!(r.feed_mm_min > 0.0) || r.feed_mm_min > MaxFeed_mm_min) {
        return fail(e, Reason::Number,
                    "feed " + text(w) + " mm/min is not above 0 and at most 600000");
    }
    return true;
}

bool expectCount(const std::vector<std::string_view>& w, std::size_t n, ParseError& e) {
    if (w.size() == n) return true;
    return fail(
        e, Reason::Syntax,
        std::string(w.size() < n ? "too few" : "too many") + " words for '" + text(w[1]) + "'");
}

}  // namespace

bool queued(Verb v) {
    return v == Verb::Segment || v == Verb::Dwell || v == Verb::Servo || v == Verb::Jog;
}

const char* verbWord(Verb v) {
    for (const VerbName& n : Verbs) {
        if (n.verb == v) return n.word;
    }
    return "?";
}

const char* reasonWord(Reason r) {
    for (const ReasonName& n : Reasons) {
        if (n.reason == r) return n.word;
    }
    return "?";
}

bool parseRequest(std::string_view line, Request& out, ParseError& error) {
    error = ParseError{};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = words(line);
    Request r;
    if (w.empty() || !readWhole(w[0], MaxNumber, r.n) || r.n == 0) {
        return fail(error, Reason::Syntax, "a request starts with its number, 1 to 2^53");
    }
    error.n = r.n;
    if (w.size() < 2) return fail(error, Reason::Syntax, "no request after the number");
    bool known = false;
    for (const VerbName& v : Verbs) {
        if (w[1] == v.word) {
            r.verb = v.verb;
            known = true;
        }
    }
    if (!known) return fail(error, Reason::Syntax, "no request '" + text(w[1]) + "'");

    switch (r.verb) {
        case Verb::Segment: {
            if (w.size() < 6) return expectCount(w, 6, error);
            if (!readCoordinates(w, 2, r, error) || !readFeed(w[5], true, r, error)) return false;
            for (std::size_t i = 6; i < w.size(); ++i) {
                const std::string_view o = w[i];
                if (o.substr(0, 5) == "line=") {
                    if (!readWhole(o.substr(5), MaxNumber, r.line) || r.line == 0) {
                        return fail(error, Reason::Number,
                                    "line '" + text(o.substr(5)) + "' is not 1 to 2^53");
                    }
                } else if (o.substr(0, 7) == "servos=") {
                    const std::string_view list = o.substr(7);
                    std::size_t start = 0;
                    for (std::size_t k = 0; k < 3; ++k) {
                        const std::size_t comma = list.find(',', start);
                        const bool lastOne = k == 2;
                        if (lastOne != (comma == std::string_view::npos)) {
                            return fail(error, Reason::Syntax, "servos= takes three angles");
                        }
                        const std::string_view a =
                            list.substr(start, lastOne ? std::string_view::npos : comma - start);
                        std::int64_t angle = 0;
                        if (!readInteger(a, MaxAngle_deg, angle)) {
                            return fail(error, Reason::Number,
                                        "servo angle '" + text(a) + "' is no whole degree");
                        }
                        r.servos_deg[k] = static_cast<int>(angle);
                        start = comma + 1;
                    }
                    r.servosGiven = true;
                } else if (o.substr(0, 10) == "deviation=") {
                    const std::string_view d = o.substr(10);
                    if (!readDecimal(d, r.deviation_mm)) {
                        return fail(error, Reason::Syntax,
                                    "deviation '" + text(d) + "' is no decimal number");
                    }
                    if (!(r.deviation_mm >= 0.0 && r.deviation_mm <= MaxDeviation_mm)) {
                        return fail(error, Reason::Number,
                                    "deviation " + text(d) + " mm is not 0 to 1000 mm");
                    }
                    r.deviationGiven = true;
                } else {
                    return fail(error, Reason::Syntax,
                                "unknown option '" + text(o) + "' of a segment");
                }
            }
            break;
        }
        case Verb::Jog:
            if (!expectCount(w, 6, error)) return false;
            if (!readCoordinates(w, 2, r, error) || !readFeed(w[5], false, r, error)) return false;
            break;
        case Verb::Position:
            if (!expectCount(w, 5, error) || !readCoordinates(w, 2, r, error)) return false;
            break;
        case Verb::Dwell: {
            if (!expectCount(w, 3, error)) return false;
            std::uint64_t ms = 0;
            if (!readWhole(w[2], static_cast<std::uint64_t>(MaxDwell_ms), ms)) {
                return fail(error, Reason::Number,
                            "dwell '" + text(w[2]) + "' is not 0 to 86400000 whole ms");
            }
            r.dwell_ms = static_cast<std::int64_t>(ms);
            break;
        }
        case Verb::Servo: {
            if (!expectCount(w, 4, error)) return false;
            std::int64_t index = 0;
            std::int64_t angle = 0;
            if (!readInteger(w[2], 5, index) || index < 3) {
                return fail(error, Reason::Number, "servo '" + text(w[2]) + "' is not 3, 4 or 5");
            }
            if (!readInteger(w[3], MaxAngle_deg, angle)) {
                return fail(error, Reason::Number,
                            "servo angle '" + text(w[3]) + "' is no whole degree");
            }
            r.servo = static_cast<int>(index);
            r.angle_deg = static_cast<int>(angle);
            break;
        }
        case Verb::Cancel:
        case Verb::Hold:
        case Verb::Resume:
        case Verb::Abort:
        case Verb::Status:
            if (!expectCount(w, 2, error)) return false;
            break;
    }
    out = r;
    return true;
}

std::string formatNumber(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", v);
    std::string s = buffer;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::string formatRequest(const Request& r) {
    std::string s = std::to_string(r.n) + " " + verbWord(r.verb);
    auto coordinates = [&] {
        s += " " + formatNumber(r.x_mm) + " " + formatNumber(r.y_mm) + " " + formatNumber(r.z_mm);
    };
    switch (r.verb) {
        case Verb::Segment:
            coordinates();
            s += " " + (r.rapid ? std::string("rapid") : formatNumber(r.feed_mm_min));
            if (r.line > 0) s += " line=" + std::to_string(r.line);
            if (r.servosGiven) {
                s += " servos=" + std::to_string(r.servos_deg[0]) + "," +
                     std::to_string(r.servos_deg[1]) + "," + std::to_string(r.servos_deg[2]);
            }
            if (r.deviationGiven) s += " deviation=" + formatNumber(r.deviation_mm);
            break;
        case Verb::Jog:
            coordinates();
            s += " " + formatNumber(r.feed_mm_min);
            break;
        case Verb::Position:
            coordinates();
            break;
        case Verb::Dwell:
            s += " " + std::to_string(r.dwell_ms);
            break;
        case Verb::Servo:
            s += " " + std::to_string(r.servo) + " " + std::to_string(r.angle_deg);
            break;
        default:
            break;
    }
    return s;
}

namespace {

std::string rest(const std::vector<std::string_view>& w, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i) {
        if (i > from) s += ' ';
        s += w[i];
    }
    return s;
}

bool readStatusField(std::string_view key, std::string_view value, Status& s) {
    double d = 0;
    std::uint64_t u = 0;
    if (key == "state") {
        // A word of letters: Idle, Run, Hold, Jog, Alarm, or a later one.
        if (value.empty() || value.size() > 16) return false;
        for (char c : value) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        }
        s.state = std::string(value);
        return true;
    }
    if (key == "x" || key == "y" || key == "z" || key == "feed") {
        // Positions within the coordinates' range, speeds within the feeds'.
        if (!readDecimal(value, d)) return false;
        if (key == "feed" ? !(d >= 0 && d <= MaxFeed_mm_min)
                          : !(std::fabs(d) <= MaxCoordinate_mm)) {
            return false;
        }
        (key == "x" ? s.x_mm : key == "y" ? s.y_mm : key == "z" ? s.z_mm : s.feed_mm_min) = d;
        return true;
    }
    if (key == "depth" || key == "current" || key == "line") {
        if (!readWhole(value, MaxNumber, u)) return false;
        (key == "depth" ? s.depth : key == "current" ? s.current : s.line) = u;
        return true;
    }
    if (key == "confirmed" || key == "at_rest") {
        if (value != "0" && value != "1") return false;
        (key == "confirmed" ? s.confirmed : s.atRest) = value == "1";
        return true;
    }
    if (key == "servos") {
        std::size_t start = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t comma = value.find(',', start);
            const std::string_view a =
                value.substr(start, comma == std::string_view::npos ? comma : comma - start);
            std::int64_t angle = 0;
            if (!readInteger(a, MaxAngle_deg, angle)) return false;
            s.servos_deg[k] = static_cast<int>(angle);
            if (comma == std::string_view::npos) return k == 2;
            start = comma + 1;
        }
        return false;
    }
    return true;  // a field of a later version
}

}  // namespace

bool parseReply(std::string_view line, Reply& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) return false;
    Reply r;
    if (w[0] == "cablerig-queue") {
        r.kind = ReplyKind::Hello;
        std::uint64_t version = 0;
        if (w.size() < 2 || !readWhole(w[1], 1000000, version)) return false;
        r.version = static_cast<int>(version);
        for (std::size_t i = 2; i < w.size(); ++i) {
            std::uint64_t v = 0;
            if (w[i].substr(0, 6) == "slots=" && readWhole(w[i].substr(6), 1u << 30, v)) {
                r.slots = static_cast<std::size_t>(v);
            } else if (w[i].substr(0, 4) == "pid=" && readWhole(w[i].substr(4), 1u << 30, v)) {
                r.pid = static_cast<long>(v);
            }
        }
        out = r;
        return r.slots > 0;
    }
    if (w[0] == "busy") {
        r.kind = ReplyKind::Busy;
        r.text = rest(w, 1);
        out = r;
        return true;
    }
    if (w[0] == "refused" && w.size() >= 2 && w[1] == "owner") {
        r.kind = ReplyKind::NotOwner;
        r.text = rest(w, 2);
        out = r;
        return true;
    }
    if (w[0] == "*") {
        if (w.size() < 2) return false;
        r.kind = ReplyKind::Event;
        r.word = std::string(w[1]);
        r.text = rest(w, 2);
        out = r;
        return true;
    }
    if (!readWhole(w[0], MaxNumber, r.n) || w.size() < 2) return false;
    if (w[1] == "ok" && w.size() == 2) {
        r.kind = ReplyKind::Ok;
    } else if (w[1] == "done" && w.size() == 2) {
        r.kind = ReplyKind::Done;
    } else if (w[1] == "aborted" && w.size() == 2) {
        r.kind = ReplyKind::Aborted;
    } else if (w[1] == "refused" && w.size() >= 3) {
        r.kind = ReplyKind::Refused;
        bool known = false;
        for (const ReasonName& n : Reasons) {
            if (w[2] == n.word) {
                r.reason = n.reason;
                known = true;
            }
        }
        if (!known) return false;
        r.text = rest(w, 3);
    } else if (w[1] == "status") {
        r.kind = ReplyKind::Status;
        for (std::size_t i = 2; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            if (eq == std::string_view::npos) return false;
            if (!readStatusField(w[i].substr(0, eq), w[i].substr(eq + 1), r.status)) return false;
        }
        if (r.status.state.empty()) return false;
    } else {
        return false;
    }
    out = r;
    return true;
}

std::string formatReply(const Reply& r) {
    const std::string n = std::to_string(r.n);
    char buffer[256];
    switch (r.kind) {
        case ReplyKind::Hello:
            return "cablerig-queue " + std::to_string(r.version) +
                   " slots=" + std::to_string(r.slots) + " pid=" + std::to_string(r.pid);
        case ReplyKind::Busy:
            return "busy " + r.text;
        case ReplyKind::NotOwner:
            return "refused owner " + r.text;
        case ReplyKind::Ok:
            return n + " ok";
        case ReplyKind::Refused:
            return n + " refused " + reasonWord(r.reason) + " " + r.text;
        case ReplyKind::Done:
            return n + " done";
        case ReplyKind::Aborted:
            return n + " aborted";
        case ReplyKind::Event:
            return "* " + r.word + " " + r.text;
        case ReplyKind::Status: {
            const Status& s = r.status;
            std::snprintf(buffer, sizeof buffer,
                          " status state=%s x=%.3f y=%.3f z=%.3f feed=%.1f depth=%llu "
                          "current=%llu line=%llu confirmed=%d servos=%d,%d,%d at_rest=%d",
                          s.state.c_str(), s.x_mm, s.y_mm, s.z_mm, s.feed_mm_min,
                          static_cast<unsigned long long>(s.depth),
                          static_cast<unsigned long long>(s.current),
                          static_cast<unsigned long long>(s.line), s.confirmed ? 1 : 0,
                          s.servos_deg[0], s.servos_deg[1], s.servos_deg[2], s.atRest ? 1 : 0);
            return n + buffer;
        }
    }
    return n;
}

}  // namespace queue
