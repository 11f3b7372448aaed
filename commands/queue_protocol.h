// The motion queue's channel, its lines: requests as the client writes them
// and the server reads them, answers as the server writes them and the
// client reads them. Pure (libc only), the same code on both ends: the
// controller's server, the client library (programs/queue_client.h) and the
// tests' fake server. docs/protocol.md ("The motion queue's channel") is the
// normative description; every range below is written there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace queue {

constexpr int ProtocolVersion = 1;
// The largest request number and source line: 2^53, so that a client in a
// language whose numbers are doubles counts them exactly.
constexpr std::uint64_t MaxNumber = 9007199254740992ULL;
// Coordinates within this (mm) either way: far beyond any rig, near enough
// that a step count of it fits 32 bits at 10000 steps/mm.
constexpr double MaxCoordinate_mm = 100000.0;
// Feeds above 0 and at most this (mm/min): 10 m/s.
constexpr double MaxFeed_mm_min = 600000.0;
// Longest dwell (ms): a day.
constexpr std::int64_t MaxDwell_ms = 86400000;
// Servo angles read within this either way (degrees); the server holds
// them to the rig's servo range.
constexpr int MaxAngle_deg = 360;
// A segment's junction deviation at most this (mm): beyond any rig's size;
// the planner caps a corner's circle at half the shorter segment anyway.
constexpr double MaxDeviation_mm = 1000.0;

enum class Verb : std::uint8_t {
    Segment,
    Dwell,
    Servo,
    Jog,
    Cancel,
    Hold,
    Resume,
    Abort,
    Position,
    Status,
};

// Whether a request of this verb takes a slot of the queue and is answered
// done or aborted once more after its ok.
bool queued(Verb v);
const char* verbWord(Verb v);

struct Request {
    std::uint64_t n = 0;
    Verb verb = Verb::Status;
    // Segment, Jog, Position: the target (mm).
    double x_mm = 0, y_mm = 0, z_mm = 0;
    // Segment, Jog: the feed (mm/min); a rapid segment goes at the top speed.
    double feed_mm_min = 0;
    bool rapid = false;
    // Segment: the source line, 0 for none.
    std::uint64_t line = 0;
    // Segment: the servos' angles at its end, if given.
    bool servosGiven = false;
    std::array<int, 3> servos_deg{};
    // Segment: the junction deviation (mm) of the corner into it, if given;
    // else the rig's.
    bool deviationGiven = false;
    double deviation_mm = 0;
    // Dwell.
    std::int64_t dwell_ms = 0;
    // Servo: which (3..5) and its angle.
    int servo = 0;
    int angle_deg = 0;
};

enum class Reason : std::uint8_t { Syntax, Number, Order, Workspace, Unconfirmed, State };
const char* reasonWord(Reason r);

// Why a request line was not read: its number (0 when even that could not be
// read), a reason and a sentence.
struct ParseError {
    std::uint64_t n = 0;
    Reason reason = Reason::Syntax;
    std::string text;
};

// Reads one request line, without its line feed (a carriage return at its
// end is dropped). The request number's order is the server's to check.
bool parseRequest(std::string_view line, Request& out, ParseError& error);
// The line of a request, without its line feed.
std::string formatRequest(const Request& r);

struct Status {
    std::string state;  // Idle, Run, Hold, Jog, Alarm
    double x_mm = 0, y_mm = 0, z_mm = 0;
    double feed_mm_min = 0;
    std::uint64_t depth = 0;
    std::uint64_t current = 0;
    std::uint64_t line = 0;
    bool confirmed = false;
    std::array<int, 3> servos_deg{};
    bool atRest = true;
};

enum class ReplyKind : std::uint8_t {
    Hello,     // cablerig-queue VERSION slots=N pid=P
    Busy,      // busy TEXT: another client holds the queue; closed
    NotOwner,  // refused owner TEXT: not the controller's user; closed
    Ok,
    Refused,
    Done,
    Aborted,
    Status,
    Event,  // * WORD TEXT
};

struct Reply {
    ReplyKind kind = ReplyKind::Ok;
    std::uint64_t n = 0;
    Reason reason = Reason::Syntax;  // Refused
    std::string word;                // Event
    std::string text;                // Busy, NotOwner, Refused, Event
    Status status;                   // Status
    int version = 0;                 // Hello
    std::size_t slots = 0;           // Hello
    long pid = 0;                    // Hello
};

// Reads one line from the server, without its line feed. false for a line
// that is none of the above (the client closes: it is not a server of this
// protocol).
bool parseReply(std::string_view line, Reply& out);
// The line of an answer, without its line feed.
std::string formatReply(const Reply& r);

// A number as the protocol writes it: decimal, at most six decimals, no
// trailing zeros, never "-0".
std::string formatNumber(double v);

}  // namespace queue
