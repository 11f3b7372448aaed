#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace bench {

namespace {
FILE* report = stdout;
}

void setReport(FILE* stream) {
    report = stream;
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(report, format, args);
    va_end(args);
}

std::string fmt(double v, int decimals) {
    char b[64];
    if (!std::isfinite(v)) return "-";
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string ratio(double a, double b) {
    if (b <= 0) return a > 0 ? "inf" : "-";
    return fmt(a / b, 1) + "x";
}

std::string yes(bool ok) {
    return ok ? "yes" : "NO";
}

void printTable(const std::vector<Row>& rows) {
    std::vector<std::size_t> width;
    for (const Row& r : rows) {
        if (width.size() < r.size()) width.resize(r.size(), 0);
        for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    for (const Row& r : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c < r.size(); ++c) {
            const std::string pad(width[c] - r[c].size(), ' ');
            line += " " + (c == 0 ? r[c] + pad : pad + r[c]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        say("%s\n", line.c_str());
    }
}

void Json::comma() {
    if (!first.back()) s += ",";
    first.back() = false;
}
void Json::key(const std::string& k) {
    comma();
    s += "\"" + k + "\":";
}
void Json::open(const std::string& k) {
    key(k);
    s += "{";
    first.push_back(true);
}
void Json::openTop() {
    s += "{";
}
void Json::close() {
    s += "}";
    first.pop_back();
}
void Json::num(const std::string& k, double v) {
    key(k);
    char b[64];
    if (std::isfinite(v)) {
        std::snprintf(b, sizeof b, "%.6g", v);
    } else {
        std::snprintf(b, sizeof b, "null");
    }
    s += b;
}
void Json::str(const std::string& k, const std::string& v) {
    key(k);
    s += "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') s += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) s += c;
    }
    s += "\"";
}
void Json::flag(const std::string& k, bool v) {
    key(k);
    s += v ? "true" : "false";
}

void jsonSummary(Json& j, const std::string& k, const Summary& s) {
    j.open(k);
    j.num("n", static_cast<double>(s.n));
    j.num("p50_us", s.p50);
    j.num("p99_us", s.p99);
    j.num("max_us", s.max);
    j.num("min_us", s.min);
    j.close();
}

void jsonFigures(Json& j, const std::string& k, const Figures& f) {
    j.open(k);
    j.num("moves", static_cast<double>(f.moves));
    j.num("steps", static_cast<double>(f.steps));
    j.num("settle_steps", static_cast<double>(f.settle));
    j.num("timed_share_percent", f.timedShare_pct);
    jsonSummary(j, "slot_error", f.slot);
    jsonSummary(j, "interval_jitter", f.jitter);
    jsonSummary(j, "winch_pulse_high", f.width);
    jsonSummary(j, "shortest_step_gap", f.minGap);
    j.num("moves_shortest_gap_at_least_250us", static_cast<double>(f.movesGapAtLeast));
    j.num("late_passes_per_move", f.latePerMove);
    j.num("late_delay_per_move_ms", f.lateDelayPerMove_ms);
    j.num("timed_length_ratio", f.lengthRatio);
    j.num("timed_phase_cpu_percent", f.cpu_pct);
    j.num("timed_path_allocations", static_cast<double>(f.allocs));
    j.num("step_count_mismatches", static_cast<double>(f.mismatches));
    j.num("event_overflows", static_cast<double>(f.overflows));
    j.num("preemptions", static_cast<double>(f.preemptions));
    j.num("page_faults", static_cast<double>(f.pageFaults));
    j.num("run_queue_wait_ms", f.runDelay_ms);
    j.close();
}

}  // namespace bench
