#include "marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/config.h"
#include "common/decimal_text.h"
#include "common/posix_io.h"
#include "send_client.h"

namespace marks {

namespace {

constexpr const char* Header = "cablerig-marks 1";
// A line holds three cable lengths, what the calibration fits.
static_assert(CableCount == 3, "the marks file holds three cable lengths a line");
constexpr std::size_t RigHashDigits = 16;
constexpr double CableMax_steps = 2147483647.0;  // a cable length is a 32-bit count

// A mark's coordinate as the user typed it, not a long binary expansion.
std::string exactNumber(double v) {
    return shortestDecimal(v);
}

// A decimal number as the file and the command line give it: digits, a
// point, a sign, an exponent; no hex, no inf or nan.
bool readDecimal(const std::string& word, double& out) {
    if (word.empty() || word.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size() || errno != 0 || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool readWhole(const std::string& word, double least, double most, double& out) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
        word.size() > 12) {
        return false;
    }
    const double v = std::strtod(word.c_str(), nullptr);
    if (v < least || v > most) return false;
    out = v;
    return true;
}

bool isRigHash(const std::string& word) {
    return word.size() == RigHashDigits &&
           word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string directoryPath(const std::string& directory, const char* name) {
    return directory + "/" + name;
}

// Writes text as directory's marks file: whole under the temporary name
// (never through a link planted there), flushed, renamed into place. false
// with why.
bool writeMarksFile(const std::string& directory, const std::string& text, std::string& why) {
    const std::string temp = directoryPath(directory, MarksTempFileName);
    const std::string path = directoryPath(directory, MarksFileName);
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        why = "cannot remove " + temp + ": " + std::strerror(errno);
        return false;
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        why = "cannot write " + path + ": " + std::strerror(error);
    }
    return ok;
}

// What keeps the controller's counts from making a mark now, in words; ""
// when nothing does.
std::string refusalOf(const sender::Status& s, const std::string& directory) {
    const std::string who = "the controller (process " + std::to_string(s.pid) + ")";
    if (s.state != "idle") {
        return who + " is " + s.state + (s.doing.empty() ? "" : " (" + s.doing + ")") +
               ": a mark takes the cable counts with the effector at rest; mark once it is idle";
    }
    if (!s.cablesKnown) return who + " does not say its cable lengths";
    if (!s.positionConfirmed) {
        return who + "'s position is unconfirmed (" + s.unconfirmedWhy +
               "): its counts are not measured from a homing at home; home it first (a winch "
               "jog, or cablerig-send --at-home with the effector at home), then mark";
    }
    if (s.homingId.empty()) {
        return who +
               " does not name its homing in its status (an older controller): marks of "
               "different homings could not be told apart";
    }
    const std::string differs = sender::rigFileDiffers(directory, s, true);
    if (!differs.empty()) return differs + " (the fit reads the rig file on disk)";
    return "";
}

struct Turn {
    sender::SenderLock lock;
    MarkReport report;
};

// Takes the senders' turn for a change of the marks file. false with the
// report filled in when it is not had.
bool takeTurn(const MarkOptions& options, Turn& turn) {
    bool seen = false;
    const sender::LockReport got = sender::takeSenderLock(options.directory, options.turnTimeout_s,
                                                          options.interrupted, turn.lock, seen);
    MarkReport& r = turn.report;
    switch (got.outcome) {
        case sender::LockOutcome::Held:
            return true;
        case sender::LockOutcome::OtherSender:
            r.outcome = MarkOutcome::Busy;
            r.detail =
                "another sender" +
                (got.holder > 0 ? " (process " + std::to_string(got.holder) + ")" : std::string()) +
                " was sending to " + options.directory + " the whole time";
            return false;
        case sender::LockOutcome::CommandWaits:
            r.outcome = MarkOutcome::Busy;
            r.detail = "a command (" + sender::shown(got.detail) + ") waited in " +
                       options.directory + " to be taken the whole time";
            return false;
        case sender::LockOutcome::Interrupted:
            r.outcome = MarkOutcome::Interrupted;
            r.detail = "stopped while waiting for the senders' turn";
            return false;
        case sender::LockOutcome::FileError:
            r.outcome = MarkOutcome::FileError;
            r.detail = got.detail;
            return false;
        case sender::LockOutcome::ControllerGone:
            r.outcome = MarkOutcome::NoController;
            r.detail = "the controller is stopping or has ended";
            return false;
        case sender::LockOutcome::ControllerHeld:
        case sender::LockOutcome::NameRefused:
            r.outcome = MarkOutcome::Refused;
            r.detail = got.detail;
            return false;
    }
    return false;
}

// The status for a mark: read, and a controller that runs. false with the
// report filled in otherwise.
bool statusForMark(const std::string& directory, sender::Status& s, MarkReport& r) {
    std::string why;
    switch (sender::readStatus(directory, s, why)) {
        case sender::StatusRead::Ok:
            break;
        case sender::StatusRead::Missing:
            r.outcome = MarkOutcome::NoController;
            r.detail =
                "no controller has run in " + directory + " (no " + StatusFileName + " there)";
            return false;
        case sender::StatusRead::Malformed:
        case sender::StatusRead::Unreadable:
            r.outcome = MarkOutcome::FileError;
            r.detail = sender::unreadableStatus(directoryPath(directory, StatusFileName), why);
            return false;
    }
    if (!sender::controllerRunning(s)) {
        r.outcome = MarkOutcome::NoController;
        const std::string none = sender::noControllerWhy(directory);
        r.detail = none.empty() ? "no controller runs in " + directory : none;
        return false;
    }
    return true;
}

// The marks file for a change: read, or none yet. false with the report
// filled in when it cannot be read.
bool marksForChange(const std::string& directory, std::vector<Mark>& all, MarkReport& r) {
    std::string why;
    switch (readMarks(directory, all, why)) {
        case MarksRead::Ok:
        case MarksRead::Missing:
            return true;
        case MarksRead::Malformed:
            r.outcome = MarkOutcome::FileError;
            r.detail = why + " (mend the line, or remove it with an editor; nothing was written)";
            return false;
        case MarksRead::Unreadable:
            r.outcome = MarkOutcome::FileError;
            r.detail = why;
            return false;
    }
    return false;
}

}  // namespace

std::string formatMarks(std::vector<Mark> marks) {
    // Each homing's marks together, the homings in the order they came (the
    // last is the one a fit takes), each by point number.
    std::vector<std::string> homings;
    for (const Mark& m : marks) {
        if (std::find(homings.begin(), homings.end(), m.homing) == homings.end()) {
            homings.push_back(m.homing);
        }
    }
    const auto order = [&](const Mark& m) {
        return std::find(homings.begin(), homings.end(), m.homing) - homings.begin();
    };
    std::stable_sort(marks.begin(), marks.end(), [&](const Mark& a, const Mark& b) {
        return order(a) != order(b) ? order(a) < order(b) : a.point < b.point;
    });
    std::string out = std::string(Header) + "\n";
    out +=
        "# point, X Y Z on the mat (mm), cable lengths 1 2 3 at rest there (steps), the rig's\n"
        "# hash, the homing the lengths are counted from (docs/calibration.md)\n";
    for (const Mark& m : marks) {
        char lengths[96];
        std::snprintf(lengths, sizeof lengths, "%.0f %.0f %.0f", m.lengths_steps[0],
                      m.lengths_steps[1], m.lengths_steps[2]);
        out += std::to_string(m.point) + " " + exactNumber(m.at_mm[0]) + " " +
               exactNumber(m.at_mm[1]) + " " + exactNumber(m.at_mm[2]) + " " + lengths + " " +
               m.rigHash + " " + m.homing + "\n";
    }
    return out;
}

bool parseMarks(const std::string& text, const std::string& name, std::vector<Mark>& out,
                std::string& why) {
    out.clear();
    bool headerSeen = false;
    std::size_t begin = 0;
    int lineNumber = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
        const std::string at = name + " line " + std::to_string(lineNumber) + ": ";
        if (line.find('\0') != std::string::npos) {
            why = at + "a NUL byte";
            return false;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty() || w[0][0] == '#') continue;
        if (!headerSeen) {
            if (line != Header) {
                why = at + "'" + line + "' where the file begins with '" + Header +
                      "' (not a marks file, or of a newer format)";
                return false;
            }
            headerSeen = true;
            continue;
        }
        if (w.size() != 9) {
            why = at + std::to_string(w.size()) +
                  " fields, not 9 (point, X, Y, Z, three cable lengths, rig hash, homing)";
            return false;
        }
        Mark m;
        double point = 0;
        if (!readWhole(w[0], 1, MarkPointMax, point)) {
            why = at + "the point '" + w[0] + "' is not a whole number from 1 to " +
                  std::to_string(MarkPointMax);
            return false;
        }
        m.point = static_cast<int>(point);
        for (std::size_t c = 0; c < 3; ++c) {
            if (!readDecimal(w[1 + c], m.at_mm[c]) ||
                std::fabs(m.at_mm[c]) > MarkCoordinateMax_mm) {
                why = at + "the " + "XYZ"[c] + " coordinate '" + w[1 + c] +
                      "' is not a number of mm within " + exactNumber(MarkCoordinateMax_mm);
                return false;
            }
            if (!readWhole(w[4 + c], 1, CableMax_steps, m.lengths_steps[c])) {
                why = at + "cable " + std::to_string(c + 1) + "'s length '" + w[4 + c] +
                      "' is not a whole number of steps from 1 to 2147483647";
                return false;
            }
        }
        if (!isRigHash(w[7])) {
            why = at + "the rig hash '" + w[7] + "' is not 16 hex digits";
            return false;
        }
        m.rigHash = w[7];
        m.homing = w[8];
        for (const Mark& before : out) {
            if (before.point == m.point && before.homing == m.homing) {
                why = at + "point " + w[0] + " again, of the same homing";
                return false;
            }
        }
        out.push_back(m);
    }
    if (!headerSeen) {
        why = name + ": empty, where a marks file begins with '" + Header + "'";
        return false;
    }
    return true;
}

MarksRead readMarks(const std::string& directory, std::vector<Mark>& out, std::string& why) {
    out.clear();
    const std::string path = directoryPath(directory, MarksFileName);
    struct stat st {};
    const int fd = sender::openForReading(path, st, why);
    if (fd < 0) {
        if (errno == ENOENT) return MarksRead::Missing;
        why = path + ": " + why;
        return MarksRead::Unreadable;
    }
    std::string text;
    const bool read = sender::readWholeFile(fd, text, MarksFileMax_bytes);
    const int error = errno;
    close(fd);
    if (!read) {
        why = path + ": " +
              (error == EFBIG ? "larger than " + std::to_string(MarksFileMax_bytes) +
                                    " bytes, more than any set of marks"
                              : std::string(std::strerror(error)));
        return error == EFBIG ? MarksRead::Malformed : MarksRead::Unreadable;
    }
    return parseMarks(text, path, out, why) ? MarksRead::Ok : MarksRead::Malformed;
}

std::vector<Mark> marksOfLastHoming(const std::vector<Mark>& all) {
    std::vector<Mark> last;
    if (all.empty()) return last;
    const std::string& homing = all.back().homing;
    for (const Mark& m : all) {
        if (m.homing == homing) last.push_back(m);
    }
    return last;
}

MarkReport recordMark(int point, const double at_mm[3], const MarkOptions& options) {
    const std::string& directory = options.directory;
    MarkReport r;
    if (point < 1 || point > MarkPointMax) {
        r.outcome = MarkOutcome::Refused;
        r.detail = "the point number " + std::to_string(point) + " is not from 1 to " +
                   std::to_string(MarkPointMax);
        return r;
    }
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(at_mm[c]) || std::fabs(at_mm[c]) > MarkCoordinateMax_mm) {
            r.outcome = MarkOutcome::Refused;
            r.detail = std::string("the ") + "XYZ"[c] +
                       " coordinate is not a number of mm within " +
                       exactNumber(MarkCoordinateMax_mm);
            return r;
        }
    }
    // A first look: a controller busy now is refused at once, not waited for
    // (the effector is on its way, not on the mark).
    sender::Status before;
    if (!statusForMark(directory, before, r)) return r;
    std::string refused = refusalOf(before, directory);
    if (!refused.empty()) {
        r.outcome = MarkOutcome::Refused;
        r.detail = refused;
        return r;
    }
    // In the senders' turn, no other sender's command can move the effector
    // between the look at the counts and their record.
    Turn turn;
    if (!takeTurn(options, turn)) return turn.report;
    sender::Status s;
    if (!statusForMark(directory, s, r)) return r;
    refused = refusalOf(s, directory);
    if (refused.empty() && (s.homingId != before.homingId ||
                            !std::equal(s.cables, s.cables + CableCount, before.cables))) {
        refused =
            "the controller ran a command while the mark waited for the senders' turn: the "
            "effector may stand elsewhere now; look, and mark again";
    }
    if (!refused.empty()) {
        r.outcome = MarkOutcome::Refused;
        r.detail = refused;
        return r;
    }
    std::vector<Mark> all;
    if (!marksForChange(directory, all, r)) return r;

    Mark m;
    m.point = point;
    std::copy(at_mm, at_mm + 3, m.at_mm);
    std::copy(s.cables, s.cables + CableCount, m.lengths_steps);
    m.rigHash = s.rigHash;
    m.homing = s.homingId;
    std::vector<Mark> kept;
    bool replaced = false;
    for (const Mark& old : all) {
        if (old.homing != m.homing) {
            ++r.movedAside;
        } else if (old.point == point) {
            r.replaced = old;
            replaced = true;
        } else {
            kept.push_back(old);
        }
    }
    kept.push_back(m);
    if (r.movedAside > 0) {
        // The whole file, as it was, beside: nothing of it is lost.
        const std::string path = directoryPath(directory, MarksFileName);
        const std::string old = directoryPath(directory, MarksOldFileName);
        if (rename(path.c_str(), old.c_str()) != 0) {
            r.outcome = MarkOutcome::FileError;
            r.detail = "cannot move the marks of an earlier homing aside to " + old + ": " +
                       std::strerror(errno) + "; nothing was written";
            return r;
        }
    }
    std::string why;
    if (!writeMarksFile(directory, formatMarks(kept), why)) {
        r.outcome = MarkOutcome::FileError;
        r.detail = why + (r.movedAside > 0 ? std::string("; the earlier homing's marks are in ") +
                                                 MarksOldFileName
                                           : std::string());
        return r;
    }
    r.outcome = replaced ? MarkOutcome::Replaced : MarkOutcome::Recorded;
    r.mark = m;
    r.marksOfHoming = static_cast<int>(kept.size());
    r.cablePositionKnown = s.cablePositionKnown && s.stepsPerMm > 0;
    for (int c = 0; c < 3; ++c) r.cablePosition_mm[c] = s.cablePosition[c] / s.stepsPerMm;
    return r;
}

MarkReport removeMark(int point, const MarkOptions& options) {
    MarkReport r;
    Turn turn;
    if (!takeTurn(options, turn)) return turn.report;
    std::vector<Mark> all;
    if (!marksForChange(options.directory, all, r)) return r;
    // The point of the last homing's marks: the set a fit takes.
    const std::string homing = all.empty() ? std::string() : all.back().homing;
    std::vector<Mark> kept;
    bool found = false;
    for (const Mark& m : all) {
        if (m.point == point && m.homing == homing) {
            r.mark = m;
            found = true;
        } else {
            kept.push_back(m);
            if (m.homing == homing) ++r.marksOfHoming;
        }
    }
    if (!found) {
        r.outcome = MarkOutcome::Refused;
        r.detail = "no point " + std::to_string(point) + " among the marks of " +
                   directoryPath(options.directory, MarksFileName);
        return r;
    }
    std::string why;
    if (!writeMarksFile(options.directory, formatMarks(kept), why)) {
        r.outcome = MarkOutcome::FileError;
        r.detail = why;
        return r;
    }
    r.outcome = MarkOutcome::Removed;
    return r;
}

}  // namespace marks
