#include "gcode/interpreter.h"

#include <cmath>
#include <cstdio>

namespace gcode {

namespace {

// grbl's modal groups (NIST RS274/NGC table 4), as bits of one word, and
// the rig's own group for M280.
enum Group : unsigned {
    GroupNonModal = 1u << 0,     // G4, G28, G30, G53, G92 (and G28.1, G30.1)
    GroupMotion = 1u << 1,       // G0, G1, G80
    GroupPlane = 1u << 2,        // G17, G18, G19
    GroupDistance = 1u << 3,     // G90, G91
    GroupArcDistance = 1u << 4,  // G91.1
    GroupFeedMode = 1u << 5,     // G94
    GroupUnits = 1u << 6,        // G20, G21
    GroupCutter = 1u << 7,       // G40
    GroupToolLength = 1u << 8,   // G49
    GroupCoord = 1u << 9,        // G54
    GroupPath = 1u << 10,        // G61
    GroupStop = 1u << 11,        // M0, M1, M2, M30
    GroupSpindle = 1u << 12,     // M5
    GroupCoolant = 1u << 13,     // M9
    GroupServo = 1u << 14,       // M280
};

// Value words, as bits.
enum Word : unsigned {
    WordF = 1u << 0,
    WordI = 1u << 1,
    WordJ = 1u << 2,
    WordK = 1u << 3,
    WordL = 1u << 4,
    WordN = 1u << 5,
    WordP = 1u << 6,
    WordR = 1u << 7,
    WordS = 1u << 8,
    WordT = 1u << 9,
    WordX = 1u << 10,
    WordY = 1u << 11,
    WordZ = 1u << 12,
};

enum class NonModal : std::uint8_t {
    None,
    Dwell,
    Home28,
    SetHome28,
    Home30,
    SetHome30,
    SetPosition,
    Absolute
};
enum class AxisCommand : std::uint8_t { None, NonModal, Motion };

// Numbers beyond this either way are refused as badly formed: far beyond
// any rig, and small enough that inches, sums and the queue's numbers stay
// finite.
constexpr double NumberMax = 1e30;

// grbl's read_float: an optional sign, digits with at most one '.', at least
// one digit; no exponent. Advances i past it.
bool readFloat(const std::string& s, std::size_t& i, double& out) {
    std::size_t j = i;
    bool negative = false;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) {
        negative = s[j] == '-';
        ++j;
    }
    double v = 0.0;
    double scale = 1.0;
    bool point = false;
    bool digits = false;
    while (j < s.size()) {
        const char c = s[j];
        if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                scale /= 10.0;
                v += (c - '0') * scale;
            } else {
                v = v * 10.0 + (c - '0');
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
        ++j;
    }
    if (!digits || !(v <= NumberMax)) return false;
    out = negative ? -v : v;
    i = j;
    return true;
}

Result fail(int error, std::string message, const State& s) {
    Result r;
    r.error = error;
    r.message = std::move(message);
    r.next = s;
    return r;
}

std::string word(char letter, double value) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%c%g", letter, value);
    return buffer;
}

}  // namespace

std::string formatFixed(double v, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    std::string s = buffer;
    // "-0.000": a value that rounds to zero prints as zero.
    bool zero = true;
    for (char c : s) {
        if (c >= '1' && c <= '9') zero = false;
    }
    if (zero && !s.empty() && s[0] == '-') s.erase(0, 1);
    return s;
}

Result interpret(const std::string& line, const State& s, bool jog) {
    // ---- Words ----
    unsigned groups = 0;
    unsigned values = 0;
    AxisCommand axisCommand = AxisCommand::None;
    NonModal nonModal = NonModal::None;
    Modal modal = s.modal;
    bool programEnd = false;
    bool programPause = false;
    double f = 0, n = 0, p = 0, sValue = 0, t = 0;
    double xyz[3] = {0, 0, 0};
    unsigned axisWords = 0;
    if (jog) modal.motion = 1;

    std::size_t i = 0;
    while (i < line.size()) {
        const char letter = line[i];
        if (letter < 'A' || letter > 'Z') {
            return fail(ExpectedCommandLetter,
                        std::string("Expected a word's letter, found '") + letter + "'", s);
        }
        ++i;
        double value = 0;
        if (!readFloat(line, i, value)) {
            return fail(BadNumberFormat, std::string("Bad number after ") + letter, s);
        }
        if (letter == 'G' || letter == 'M') {
            if (value < 0 || value > 1000) {
                return fail(UnsupportedCommand, "Unsupported " + word(letter, value), s);
            }
            const int whole = static_cast<int>(std::trunc(value));
            int mantissa = static_cast<int>(std::lround(100.0 * (value - whole)));
            unsigned group = 0;
            if (letter == 'G') {
                switch (whole) {
                    case 4:
                    case 53:
                        group = GroupNonModal;
                        nonModal = whole == 4 ? NonModal::Dwell : NonModal::Absolute;
                        break;
                    case 28:
                    case 30:
                    case 92:
                        if (mantissa == 0) {
                            if (axisCommand != AxisCommand::None) {
                                return fail(AxisCommandConflict,
                                            "Two commands that both take axis words", s);
                            }
                            axisCommand = AxisCommand::NonModal;
                        }
                        group = GroupNonModal;
                        if (whole == 92 && mantissa == 10) {
                            return fail(UnsupportedCommand,
                                        "G92.1 is not supported: here G92 sets the machine's "
                                        "position, there is no offset to clear",
                                        s);
                        }
                        if (mantissa != 0 && mantissa != 10) {
                            return fail(UnsupportedCommand, "Unsupported " + word(letter, value),
                                        s);
                        }
                        nonModal = whole == 28 ? (mantissa ? NonModal::SetHome28 : NonModal::Home28)
                                   : whole == 30
                                       ? (mantissa ? NonModal::SetHome30 : NonModal::Home30)
                                       : NonModal::SetPosition;
                        mantissa = 0;
                        break;
                    case 0:
                    case 1:
                    case 80:
                        if (whole != 80) {
                            if (axisCommand != AxisCommand::None) {
                                return fail(AxisCommandConflict,
                                            "Two commands that both take axis words", s);
                            }
                            axisCommand = AxisCommand::Motion;
                        }
                        group = GroupMotion;
                        modal.motion = whole;
                        break;
                    case 2:
                    case 3:
                        return fail(UnsupportedCommand,
                                    "Arcs (G2, G3) are not supported: have the CAM program "
                                    "write them as lines (G1)",
                                    s);
                    case 38:
                        return fail(UnsupportedCommand, "Probing (G38) is not supported: no probe",
                                    s);
                    case 10:
                        return fail(UnsupportedCommand,
                                    "G10 is not supported: the rig has no work offsets", s);
                    case 17:
                    case 18:
                    case 19:
                        group = GroupPlane;
                        modal.plane = whole;
                        break;
                    case 90:
                    case 91:
                        if (mantissa == 0) {
                            group = GroupDistance;
                            modal.incremental = whole == 91;
                        } else {
                            if (mantissa != 10 || whole == 90) {
                                return fail(UnsupportedCommand,
                                            "Unsupported " + word(letter, value), s);
                            }
                            group = GroupArcDistance;  // G91.1: arcs' default, no effect
                            mantissa = 0;
                        }
                        break;
                    case 93:
                        return fail(UnsupportedCommand,
                                    "Inverse time feed (G93) is not supported: give F in units "
                                    "per minute (G94)",
                                    s);
                    case 94:
                        group = GroupFeedMode;
                        break;
                    case 20:
                    case 21:
                        group = GroupUnits;
                        modal.inches = whole == 20;
                        break;
                    case 40:
                        group = GroupCutter;
                        break;
                    case 43:
                        return fail(UnsupportedCommand,
                                    "Tool length offsets (G43.1) are not supported", s);
                    case 49:
                        group = GroupToolLength;
                        break;
                    case 54:
                        group = GroupCoord;
                        break;
                    case 55:
                    case 56:
                    case 57:
                    case 58:
                    case 59:
                        return fail(UnsupportedCoordSys,
                                    "Only G54: the rig has no work coordinate systems", s);
                    case 61:
                        if (mantissa != 0) {
                            return fail(UnsupportedCommand, "Unsupported " + word(letter, value),
                                        s);
                        }
                        group = GroupPath;
                        break;
                    default:
                        return fail(UnsupportedCommand, "Unsupported " + word(letter, value), s);
                }
            } else {
                if (mantissa > 0) {
                    return fail(CommandValueNotInteger, "No M-code takes a fraction", s);
                }
                switch (whole) {
                    case 0:
                    case 1:
                    case 2:
                    case 30:
                        group = GroupStop;
                        if (whole == 0) programPause = true;
                        if (whole == 2 || whole == 30) {
                            programEnd = true;
                            modal.programFlow = whole;
                        }
                        break;
                    case 3:
                    case 4:
                        return fail(UnsupportedCommand,
                                    "The rig has no spindle: M3 and M4 are not supported", s);
                    case 5:
                        group = GroupSpindle;
                        break;
                    case 7:
                    case 8:
                        return fail(UnsupportedCommand,
                                    "The rig has no coolant: M7 and M8 are not supported", s);
                    case 9:
                        group = GroupCoolant;
                        break;
                    case 6:
                        return fail(UnsupportedCommand, "Tool changes (M6) are not supported", s);
                    case 280:
                        group = GroupServo;
                        break;
                    default:
                        return fail(UnsupportedCommand, "Unsupported " + word(letter, value), s);
                }
            }
            if (mantissa > 0) {
                return fail(CommandValueNotInteger, "Unsupported or invalid " + word(letter, value),
                            s);
            }
            if (groups & group) {
                return fail(ModalGroupViolation, "Two commands of one modal group in one line", s);
            }
            groups |= group;
            continue;
        }
        unsigned bit = 0;
        switch (letter) {
            case 'F':
                bit = WordF;
                f = value;
                break;
            case 'I':
                bit = WordI;
                break;
            case 'J':
                bit = WordJ;
                break;
            case 'K':
                bit = WordK;
                break;
            case 'L':
                bit = WordL;
                break;
            case 'N':
                bit = WordN;
                n = value;
                break;
            case 'P':
                bit = WordP;
                p = value;
                break;
            case 'R':
                bit = WordR;
                break;
            case 'S':
                bit = WordS;
                sValue = value;
                break;
            case 'T':
                bit = WordT;
                if (value > 255) return fail(38, "Tool number above 255", s);
                t = value;
                break;
            case 'X':
            case 'Y':
            case 'Z': {
                const int axis = letter - 'X';
                bit = letter == 'X' ? WordX : letter == 'Y' ? WordY : WordZ;
                xyz[axis] = value;
                axisWords |= 1u << axis;
                break;
            }
            default:
                return fail(
                    UnsupportedCommand,
                    std::string("Unsupported word ") + letter +
                        (letter >= 'A' && letter <= 'C' ? ": the rig has only X, Y, Z" : ""),
                    s);
        }
        if (values & bit) {
            return fail(WordRepeated, std::string("Word repeated: ") + letter, s);
        }
        if ((bit & (WordF | WordN | WordP | WordT | WordS)) && value < 0) {
            return fail(NegativeValue, std::string("Negative value of ") + letter, s);
        }
        values |= bit;
    }

    // ---- Checks ----
    const bool hasTool = (values & WordT) != 0;
    if (axisWords && axisCommand == AxisCommand::None) axisCommand = AxisCommand::Motion;
    if ((values & WordN) && n > MaxLineNumber) {
        return fail(InvalidLineNumber, "Line number N above 9999999", s);
    }
    double feed = s.feed_mm_min;
    if (jog) {
        if (!(values & WordF)) return fail(UndefinedFeedRate, "A jog needs its feed F", s);
        feed = modal.inches ? f * MmPerInch : f;
    } else if (values & WordF) {
        feed = modal.inches ? f * MmPerInch : f;
    }
    const double spindle = (values & WordS) && !(groups & GroupServo) ? sValue : s.spindle_rpm;

    int servo = 0;
    int angle = 0;
    if (groups & GroupServo) {
        if (!(values & WordP) || !(values & WordS)) {
            return fail(ValueWordMissing, "M280 takes P (servo 3, 4 or 5) and S (degrees)", s);
        }
        if (nonModal == NonModal::Dwell) {
            return fail(UnsupportedCommand, "G4 and M280 cannot share a line: both take P", s);
        }
        if (p != std::trunc(p) || p < 3 || p > 5) {
            return fail(UnsupportedCommand, "M280 P takes servo 3, 4 or 5", s);
        }
        if (sValue != std::trunc(sValue) || sValue > 100000) {
            return fail(UnsupportedCommand, "M280 S takes whole degrees", s);
        }
        servo = static_cast<int>(p);
        angle = static_cast<int>(sValue);
        values &= ~(WordP | WordS);
    }
    std::int64_t dwell_ms = 0;
    if (nonModal == NonModal::Dwell) {
        if (!(values & WordP)) return fail(ValueWordMissing, "G4 takes its time P (seconds)", s);
        if (p > 86400) return fail(UnsupportedCommand, "G4 P above a day (86400 s)", s);
        dwell_ms = std::llround(p * 1000.0);
        values &= ~WordP;
    }

    // Axis words to millimetres.
    if (modal.inches) {
        for (double& v : xyz) v *= MmPerInch;
    }
    const bool absoluteOverride = nonModal == NonModal::Absolute;
    if (absoluteOverride && modal.motion != 0 && modal.motion != 1) {
        return fail(G53InvalidMotionMode, "G53 needs G0 or G1", s);
    }

    Vec target = s.position;
    Vec stored;
    Result r;
    switch (nonModal) {
        case NonModal::SetPosition:
            if (!axisWords) return fail(NoAxisWords, "G92 needs axis words: where it stands", s);
            // The machine's position: absolute values, whatever G91 says.
            if (axisWords & 1u) target.x = xyz[0];
            if (axisWords & 2u) target.y = xyz[1];
            if (axisWords & 4u) target.z = xyz[2];
            break;
        default:
            if (axisWords) {
                double* const to[3] = {&target.x, &target.y, &target.z};
                const double from[3] = {s.position.x, s.position.y, s.position.z};
                for (int a = 0; a < 3; ++a) {
                    if (!(axisWords & (1u << a))) continue;
                    *to[a] = modal.incremental && !absoluteOverride ? from[a] + xyz[a] : xyz[a];
                }
            }
            break;
    }
    bool homeMove = false;
    if (nonModal == NonModal::Home28 || nonModal == NonModal::Home30) {
        stored = nonModal == NonModal::Home28 ? s.g28 : s.g30;
        if (axisWords) {
            // Only the axes of the intermediate point go on to the stored one.
            if (!(axisWords & 1u)) stored.x = target.x;
            if (!(axisWords & 2u)) stored.y = target.y;
            if (!(axisWords & 4u)) stored.z = target.z;
        }
        homeMove = true;
    }
    if (modal.motion == 80 && axisWords) {
        return fail(AxisWordsExist, "Axis words while the motion is cancelled (G80)", s);
    }
    const bool motion = axisCommand == AxisCommand::Motion && axisWords && modal.motion != 80;
    if (motion && modal.motion == 1 && !(feed > 0)) {
        return fail(UndefinedFeedRate, "No feed rate: give F", s);
    }
    if (jog) {
        const unsigned allowed = GroupDistance | GroupUnits | GroupNonModal;
        if ((groups & ~allowed) ||
            !(nonModal == NonModal::None || nonModal == NonModal::Absolute)) {
            return fail(InvalidJogCommand, "A jog takes only G20, G21, G90, G91, G53", s);
        }
        values &= ~(WordN | WordF);
        if (!axisWords) return fail(NoAxisWords, "A jog needs axis words", s);
    } else {
        values &= ~(WordN | WordF | WordS | WordT);
    }
    if (axisCommand != AxisCommand::None) values &= ~(WordX | WordY | WordZ);
    if (values) return fail(UnusedWords, "Words no command of the line uses", s);

    // ---- Execution, in grbl's order ----
    State next = s;
    // 0 when the line has no N, as grbl keeps it.
    next.lineNumber = static_cast<std::int64_t>(n);
    if (jog) {
        Action a;
        a.kind = ActionKind::Segment;
        a.target = target;
        a.feed_mm_min = feed;
        r.actions.push_back(a);
        next.position = target;
        r.next = next;
        return r;
    }
    next.feed_mm_min = feed;
    next.spindle_rpm = spindle;
    if (hasTool) next.tool = static_cast<int>(t);
    if (groups & GroupServo) {
        Action a;
        a.kind = ActionKind::Servo;
        a.servo = servo;
        a.angle_deg = angle;
        r.actions.push_back(a);
    }
    if (nonModal == NonModal::Dwell) {
        Action a;
        a.kind = ActionKind::Dwell;
        a.dwell_ms = dwell_ms;
        r.actions.push_back(a);
    }
    next.modal.plane = modal.plane;
    next.modal.inches = modal.inches;
    next.modal.incremental = modal.incremental;
    switch (nonModal) {
        case NonModal::Home28:
        case NonModal::Home30: {
            if (axisWords) {
                Action a;
                a.kind = ActionKind::Segment;
                a.target = target;
                a.rapid = true;
                r.actions.push_back(a);
            }
            Action a;
            a.kind = ActionKind::Segment;
            a.target = stored;
            a.rapid = true;
            r.actions.push_back(a);
            next.position = stored;
            break;
        }
        case NonModal::SetHome28:
            next.g28 = s.position;
            break;
        case NonModal::SetHome30:
            next.g30 = s.position;
            break;
        case NonModal::SetPosition: {
            Action a;
            a.kind = ActionKind::SetPosition;
            a.target = target;
            r.actions.push_back(a);
            next.position = target;
            break;
        }
        default:
            break;
    }
    next.modal.motion = modal.motion;
    if (motion && !homeMove && nonModal != NonModal::SetPosition) {
        Action a;
        a.kind = ActionKind::Segment;
        a.target = target;
        a.rapid = modal.motion == 0;
        a.feed_mm_min = feed;
        r.actions.push_back(a);
        next.position = target;
    }
    if (programPause) {
        Action a;
        a.kind = ActionKind::Pause;
        r.actions.push_back(a);
    }
    if (programEnd) {
        // What grbl resets at a program's end (after LinuxCNC): G1, G17,
        // G90, G94, G54, M5, M9; F, S, T and the units stay.
        next.modal.motion = 1;
        next.modal.plane = 17;
        next.modal.incremental = false;
        Action a;
        a.kind = ActionKind::End;
        r.actions.push_back(a);
    }
    next.modal.programFlow = 0;
    r.next = next;
    return r;
}

bool LineAssembler::feed(unsigned char c) {
    if (c == '\n' || c == '\r') {
        done_ = current_;
        doneOverflow_ = overflow_;
        reset();
        return true;
    }
    if (parenComment_ || semicolonComment_ || overflow_) {
        // Everything but the line's end is thrown away here; a ')' ends a
        // "(...)" comment.
        if (c == ')' && parenComment_) parenComment_ = false;
        return false;
    }
    if (c <= ' ' || c == '/' || c >= 0x7f) return false;
    if (c == '(') {
        parenComment_ = true;
    } else if (c == ';') {
        semicolonComment_ = true;
    } else if (current_.size() >= LineMax) {
        overflow_ = true;
    } else if (c >= 'a' && c <= 'z') {
        current_ += static_cast<char>(c - 'a' + 'A');
    } else {
        current_ += static_cast<char>(c);
    }
    return false;
}

void LineAssembler::reset() {
    current_.clear();
    overflow_ = false;
    parenComment_ = false;
    semicolonComment_ = false;
}

}  // namespace gcode
