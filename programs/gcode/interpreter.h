// The G-code interpreter of cablerig-gcode, pure: grbl 1.1's line handling
// (comments, spaces, capitals, the 80-byte line) and its parser's checks,
// error numbers and order of execution, for the words this rig can do
// (docs/gcode.md lists them, and what every other word answers). A line is
// turned into actions in machine millimetres, which the port hands to the
// motion queue; the modal state after it is the caller's to keep once the
// queue has taken the line.
//
// The rig has no work coordinate systems: the work position is the machine
// position (every offset 0, only G54), and G92 says where the effector stands
// instead of offsetting the program (docs/gcode.md, "G92").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gcode {

// grbl's error numbers (doc/markdown/interface.md).
enum Error : int {
    Ok = 0,
    ExpectedCommandLetter = 1,
    BadNumberFormat = 2,
    InvalidStatement = 3,
    NegativeValue = 4,
    SettingDisabled = 5,
    IdleError = 8,
    SystemGcLock = 9,
    Overflow = 11,
    TravelExceeded = 15,
    InvalidJogCommand = 16,
    UnsupportedCommand = 20,
    ModalGroupViolation = 21,
    UndefinedFeedRate = 22,
    CommandValueNotInteger = 23,
    AxisCommandConflict = 24,
    WordRepeated = 25,
    NoAxisWords = 26,
    InvalidLineNumber = 27,
    ValueWordMissing = 28,
    UnsupportedCoordSys = 29,
    G53InvalidMotionMode = 30,
    AxisWordsExist = 31,
    InvalidTarget = 33,
    UnusedWords = 36,
};

// grbl's line buffer: 80 bytes with the terminating zero, so 79 characters
// after spaces and comments are removed.
constexpr std::size_t LineMax = 79;
// grbl's largest line number N.
constexpr double MaxLineNumber = 9999999.0;
constexpr double MmPerInch = 25.4;

struct Vec {
    double x = 0, y = 0, z = 0;  // mm
};

// The parser's modal state, as $G reports it.
struct Modal {
    int motion = 0;            // 0, 1 (G0, G1) or 80
    int plane = 17;            // 17, 18, 19 (kept; no arcs)
    bool inches = false;       // G20
    bool incremental = false;  // G91
    int programFlow = 0;       // 0 running, else the M0/M2/M30 that is active
};

struct State {
    Modal modal;
    Vec position;                 // the parser's position: the target of the last motion (mm)
    Vec g28;                      // G28.1's stored position (mm), the home at first
    Vec g30;                      // G30.1's
    double feed_mm_min = 0;       // F
    double spindle_rpm = 0;       // S, kept and reported only: the rig has no spindle
    int tool = 0;                 // T, kept and reported only
    std::int64_t lineNumber = 0;  // the last N
};

enum class ActionKind : std::uint8_t {
    Segment,      // a straight line to target
    Dwell,        // G4: at rest, ms
    Servo,        // M280: servo (3..5) to angle
    SetPosition,  // G92: the effector stands at target
    Pause,        // M0: everything done, then held until cycle start
    End,          // M2, M30: everything done, then [MSG:Pgm End]
};

struct Action {
    ActionKind kind = ActionKind::Segment;
    Vec target;
    double feed_mm_min = 0;  // Segment: the feed, unless rapid
    bool rapid = false;      // Segment: G0, G28, G30 at the top speed
    std::int64_t dwell_ms = 0;
    int servo = 0;
    int angle_deg = 0;
};

struct Result {
    int error = Ok;
    // With an error: why, in words, for a [MSG:] line (may be empty).
    std::string message;
    std::vector<Action> actions;
    // The state once the line has been taken (unchanged with an error).
    State next;
};

// One line of G-code as the protocol layer passes it on (no spaces or
// comments, capitals, at most LineMax characters), from state s. A jog
// ($J= and what follows, without the "$J=") takes only G20/G21, G90/G91,
// G53, X, Y, Z, F and N, changes no modal state, and gives one segment.
Result interpret(const std::string& line, const State& s, bool jog = false);

// grbl's protocol layer for the bytes of a line: control characters and
// spaces dropped, "(...)" and ";..." comments dropped, '/' dropped, letters
// made capitals, and a line longer than LineMax marked as overflowed.
class LineAssembler {
  public:
    // Feeds one byte (never a real-time byte); true when it ended a line
    // ('\n' or '\r'), which line() and overflowed() then give.
    bool feed(unsigned char c);
    const std::string& line() const { return done_; }
    bool overflowed() const { return doneOverflow_; }
    void reset();

  private:
    std::string current_;
    bool overflow_ = false;
    bool parenComment_ = false;
    bool semicolonComment_ = false;
    std::string done_;
    bool doneOverflow_ = false;
};

// A number as grbl prints it with n decimals ("%.*f", never "-0.000").
std::string formatFixed(double v, int decimals);

}  // namespace gcode
