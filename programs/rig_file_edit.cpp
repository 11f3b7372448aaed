#include "rig_file_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <vector>

#include "commands/rig_file.h"
#include "common/decimal_text.h"
#include "common/posix_io.h"

// As commands/rig_file.cpp has it: header-only, no exceptions.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace {

// One piece of the text replaced (an insertion where begin == end).
struct Splice {
    std::size_t begin, end;
    std::string text;
};

// The byte offset of a toml++ source position: lines from 1, columns from 1
// in code points (UTF-8) of that line. npos when it lies beyond the text.
std::size_t offsetOf(const std::string& text, const toml::source_position& at) {
    std::size_t offset = 0;
    for (toml::source_index line = 1; line < at.line; ++line) {
        offset = text.find('\n', offset);
        if (offset == std::string::npos) return std::string::npos;
        ++offset;
    }
    for (toml::source_index column = 1; column < at.column; ++column) {
        if (offset >= text.size() || text[offset] == '\n') return std::string::npos;
        ++offset;
        while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) {
            ++offset;
        }
    }
    return offset;
}

std::string pointText(const std::array<double, 3>& p) {
    return "[" + rigNumberText(p[0]) + ", " + rigNumberText(p[1]) + ", " + rigNumberText(p[2]) +
           "]";
}

std::string anchorsText(const std::array<std::array<double, 3>, CableCount>& a, bool multiline) {
    std::string text = multiline ? "[\n" : "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (multiline) {
            text += "    " + pointText(a[i]) + ",\n";
        } else {
            text += (i == 0 ? "" : ", ") + pointText(a[i]);
        }
    }
    return text + "]";
}

// Replaces node's value by text. false when its place cannot be told.
bool replaceValue(const std::string& source, const toml::node& node, std::string text,
                  std::vector<Splice>& splices) {
    const std::size_t begin = offsetOf(source, node.source().begin);
    const std::size_t end = offsetOf(source, node.source().end);
    if (begin == std::string::npos || end == std::string::npos || end <= begin) return false;
    splices.push_back(Splice{begin, end, std::move(text)});
    return true;
}

// Adds "key = value" to the table named section: on the line after its
// header, or as a new table at the end when the file has none. false when
// the table is given otherwise (inline, or by dotted keys).
bool addSetting(const std::string& source, const toml::table& root, const char* section,
                const std::string& line, std::vector<Splice>& splices) {
    const toml::node* table = root.get(section);
    if (table == nullptr) {
        std::string tail = source.empty() || source.back() == '\n' ? "" : "\n";
        tail += (source.empty() ? "[" : "\n[") + std::string(section) + "]\n" + line + "\n";
        splices.push_back(Splice{source.size(), source.size(), tail});
        return true;
    }
    if (!table->is_table() || table->as_table()->is_inline()) return false;
    const std::size_t header = offsetOf(source, table->source().begin);
    if (header == std::string::npos || source.compare(header, 1, "[") != 0 ||
        source.compare(header, 2, "[[") == 0) {
        return false;
    }
    std::size_t after = source.find('\n', header);
    if (after == std::string::npos) {
        splices.push_back(Splice{source.size(), source.size(), "\n" + line + "\n"});
    } else {
        ++after;
        splices.push_back(Splice{after, after, line + "\n"});
    }
    return true;
}

bool editAnchors(const std::string& source, const toml::table& root, const RigFileChange& change,
                 std::vector<Splice>& splices) {
    const toml::node* node = root.at_path("geometry.anchors_mm").node();
    if (node == nullptr) {
        return addSetting(source, root, "geometry",
                          "anchors_mm = " + anchorsText(change.anchors_mm, true), splices);
    }
    // Point by point where the file gives three points: the comments and
    // the layout between them stay.
    const toml::array* points = node->as_array();
    bool byPoint = points != nullptr && points->size() == CableCount;
    for (std::size_t i = 0; byPoint && i < CableCount; ++i) {
        const toml::array* p = points->get(i)->as_array();
        byPoint = p != nullptr && p->size() == 3;
    }
    if (byPoint) {
        for (std::size_t i = 0; i < CableCount; ++i) {
            if (!replaceValue(source, *points->get(i), pointText(change.anchors_mm[i]), splices)) {
                return false;
            }
        }
        return true;
    }
    const std::size_t begin = offsetOf(source, node->source().begin);
    const std::size_t end = offsetOf(source, node->source().end);
    const bool multiline =
        begin != std::string::npos && end != std::string::npos && source.find('\n', begin) < end;
    return replaceValue(source, *node, anchorsText(change.anchors_mm, multiline), splices);
}

// text with every splice made. From the end, so that each splice's offsets
// still hold; of two at one place (additions at the end of the text) the
// later made goes in first, so that they read in the order they were made.
std::string spliced(const std::string& text, const std::vector<Splice>& splices) {
    std::vector<std::size_t> order(splices.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return splices[a].begin != splices[b].begin ? splices[a].begin > splices[b].begin : a > b;
    });
    std::string out = text;
    for (const std::size_t i : order) {
        const Splice& s = splices[i];
        out.replace(s.begin, s.end - s.begin, s.text);
    }
    return out;
}

}  // namespace

std::string rigNumberText(double v) {
    return shortestTomlFloat(v);
}

bool editRigFile(const std::string& text, const RigFileChange& change, std::string& out,
                 std::string& why) {
    toml::parse_result parsed = toml::parse(std::string_view(text));
    if (!parsed) {
        why = "it is not TOML (" + std::string(parsed.error().description()) + ")";
        return false;
    }
    const toml::table& root = parsed.table();
    std::vector<Splice> splices;
    if (!editAnchors(text, root, change, splices)) {
        why = "its [geometry] table is given in a form this edit does not follow";
        return false;
    }
    if (change.setStepsPerMm) {
        const std::string value = rigNumberText(change.stepsPerMm);
        if (const toml::node* node = root.at_path("winch.steps_per_mm").node()) {
            if (!replaceValue(text, *node, value, splices)) {
                why = "the place of its steps_per_mm cannot be told";
                return false;
            }
        } else if (root.at_path("winch.drum_diameter_mm").node() != nullptr ||
                   root.at_path("winch.motor_steps_per_turn").node() != nullptr ||
                   root.at_path("winch.microsteps").node() != nullptr) {
            why =
                "it gives the drum (drum_diameter_mm, motor_steps_per_turn, microsteps) for the "
                "steps per mm";
            return false;
        } else if (!addSetting(text, root, "winch", "steps_per_mm = " + value, splices)) {
            why = "its [winch] table is given in a form this edit does not follow";
            return false;
        }
    }
    out = spliced(text, splices);
    return true;
}

bool editRigSettings(const std::string& text, const std::vector<RigSettingChange>& changes,
                     std::string& out, std::string& why) {
    toml::parse_result parsed = toml::parse(std::string_view(text));
    if (!parsed) {
        why = "it is not TOML (" + std::string(parsed.error().description()) + ")";
        return false;
    }
    const toml::table& root = parsed.table();
    std::vector<Splice> splices;
    // Settings of a table the text lacks, gathered into one new table each:
    // two headers of one table would not be TOML.
    std::vector<std::string> newSections;
    std::map<std::string, std::string> newLines;
    for (const RigSettingChange& c : changes) {
        const std::string line = c.key + " = " + c.value;
        if (const toml::node* node = root.at_path(c.section + "." + c.key).node()) {
            if (!replaceValue(text, *node, c.value, splices)) {
                why = "the place of its [" + c.section + "] " + c.key + " cannot be told";
                return false;
            }
        } else if (root.get(c.section) != nullptr) {
            if (!addSetting(text, root, c.section.c_str(), line, splices)) {
                why = "its [" + c.section + "] table is given in a form this edit does not follow";
                return false;
            }
        } else {
            if (newLines.count(c.section) == 0) newSections.push_back(c.section);
            newLines[c.section] += line + "\n";
        }
    }
    std::string tail = text.empty() || text.back() == '\n' ? "" : "\n";
    for (const std::string& section : newSections) {
        tail += (text.empty() && tail.empty() ? "[" : "\n[") + section + "]\n" + newLines[section];
    }
    if (!tail.empty()) splices.push_back(Splice{text.size(), text.size(), tail});
    out = spliced(text, splices);
    return true;
}

namespace {
// Creates name exclusively (never through a link), writes text, flushes it.
bool writeNew(const std::string& name, const std::string& text, mode_t mode, std::string& why) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = "cannot create " + name + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(name.c_str());
        why = "cannot write " + name + ": " + std::strerror(error);
    }
    return ok;
}

// The old file's copy beside it, named by the time: never over another.
bool keepOld(const std::string& file, const RigFileOnDisk& disk, std::string& oldName,
             std::string& why) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n < 100; ++n) {
        oldName = file + "." + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".old";
        if (writeNew(oldName, disk.text, disk.st.st_mode & 07777, why)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool replaceRigFile(const std::string& directory, const RigFileOnDisk& disk,
                    const std::string& text, const char* what, std::string& oldName,
                    std::string& why) {
    const std::string file = directory + "/" + RigFileName;
    const std::string temp = directory + "/." + RigFileName + ".tmp";
    const mode_t mode = disk.present ? disk.st.st_mode & 07777 : 0644;
    if (disk.present && !keepOld(file, disk, oldName, why)) return false;
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        why = "cannot remove " + temp + ": " + std::strerror(errno);
        return false;
    }
    if (!writeNew(temp, text, mode, why)) return false;
    // Nobody may have changed the file since it was read: their change
    // would be lost under the new one.
    struct stat now {};
    const bool there = lstat(file.c_str(), &now) == 0;
    const bool same = disk.present
                          ? there && now.st_dev == disk.st.st_dev && now.st_ino == disk.st.st_ino &&
                                now.st_size == disk.st.st_size &&
                                now.st_mtim.tv_sec == disk.st.st_mtim.tv_sec &&
                                now.st_mtim.tv_nsec == disk.st.st_mtim.tv_nsec
                          : !there;
    if (!same) {
        unlink(temp.c_str());
        why = file + " changed while " + what + " ran: nothing was written (run it again)";
        return false;
    }
    if (rename(temp.c_str(), file.c_str()) != 0) {
        why = "cannot rename " + temp + " to " + file + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
