// The pendant's commands: what a button of the page asks for, as the one
// command line it becomes. The page never sends command text; it names a
// keyword of the controller's table and a number in the unit of the button
// (millimetres for X, Y, Z and the winch jogs, degrees for the servos, tilt
// motor steps for P1 and P2), and the line is composed here. The line then
// goes through the sender library's checks and send path like any other
// (docs/pendant.md, "Jog").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "web/json_text.h"

namespace pendant {

// A request body as the one JSON object it must be, read only one way: no
// key twice in an object (the parser would keep the last, another reader
// the first: {"keyword": "X", "keyword": "STORE"}), no NUL byte (the parser
// ends its input at one, and would take what stands before it), and nothing
// but white space after the object. An empty body is {}. False, with why in
// words, otherwise.
bool parseRequestBody(const std::string& text, Json& out, std::string& error);

// Largest jog the page may ask for in one go (mm): ten times the largest
// step size, and far beyond the workspace, so no sum can near 32 bits.
constexpr double JogMax_mm = 1000.0;
// Largest servo jog (degrees): the whole travel.
constexpr int ServoJogMax_deg = 180;
// Largest tilt jog (tilt motor steps): many turns of the platform.
constexpr int TiltJogMax_steps = 10000;
// The step sizes the page offers (mm).
constexpr double JogSizes_mm[] = {0.1, 1.0, 10.0, 100.0};

// A JSON integer within [low, high] (low <= high), into out. The parser
// keeps an integer from 2^63 up as an unsigned one, which read as a signed
// 64-bit number would wrap to a small negative one (18446744073709551615 to
// -1): it is compared as the unsigned number it is. A number with a fraction
// or an exponent is no integer here.
template <class JsonValue>
bool integerWithin(const JsonValue& v, long long low, long long high, long long& out) {
    if (v.is_number_unsigned()) {
        const auto n = v.template get<unsigned long long>();
        if (high < 0 || n > static_cast<unsigned long long>(high)) return false;
        // n <= high <= LLONG_MAX: the conversion keeps it.
        out = static_cast<long long>(n);
        return out >= low;
    }
    if (!v.is_number_integer()) return false;
    const auto n = v.template get<long long>();
    if (n < low || n > high) return false;
    out = n;
    return true;
}

// Millimetres as whole winch motor steps, with the controller's StepsPermm,
// rounded to the nearest step, halves away from zero: 0.1 mm is 8 steps
// (0.097 mm), 1 mm 82, 10 mm 823, 100 mm 8230. |mm| <= JogMax_mm.
std::int32_t stepsOfMm(double mm);

struct Composed {
    bool ok = false;
    std::string line;   // the command line, without its carriage return
    std::string error;  // why the request is not a command, for the page
    // "unconfirmed_ok": true: the person confirmed on the page that the
    // command may run while the controller's position is unconfirmed.
    bool unconfirmedOk = false;
};

// The command line of a request body such as {"keyword": "X", "mm": -10},
// {"keyword": "Servo4", "deg": 5}, {"keyword": "P1", "steps": 20},
// {"keyword": "M2", "mm": 1}, {"keyword": "INIT"} or {"keyword":
// "DELETEALL", "confirm": true}. Every field is checked: a missing, unknown
// or mistyped field, a number out of range, or a move that rounds to 0 steps
// is refused with the reason.
Composed composeCommand(const nlohmann::json& body);

}  // namespace pendant
