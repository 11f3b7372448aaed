/*
 * Turns the JSON body of a request into one command line for the controller. parseRequestBody
 * accepts only a single well-formed object without repeated keys; composeCommand then finds the
 * keyword, derives from it the unit and so the one number field allowed, checks the range and
 * appends the number to the keyword's text. Numbers in mm become motor steps through stepsOfMm,
 * while degrees and tilt steps must already be whole. Nothing is sent from here: the result is a
 * Composed with either a line or an error.
 */
#include "web/commands.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "common/config.h"
#include "common/rig.h"

namespace pendant {

namespace {

// The keyword as the page names it: the controller's keyword text without
// the comma that precedes its number ("X" for "X,", "STORE").
std::string pageName(Keyword k) {
    std::string text = keywordText(k);
    if (!text.empty() && text.back() == ',') text.pop_back();
    return text;
}

bool findKeyword(const std::string& name, Keyword& out) {
    // The cast relies on the Keyword values running from 0 to KeywordCount - 1 without gaps. The
    // match is exact, case included, and out is left alone when nothing matches.
    for (int i = 0; i < KeywordCount; ++i) {
        const Keyword k = static_cast<Keyword>(i);
        if (pageName(k) == name) {
            out = k;
            return true;
        }
    }
    return false;
}

// What the number of each keyword is given in.
enum class Unit { None, Millimetres, Degrees, TiltSteps };

Unit unitOf(Keyword k) {
    switch (k) {
        case Keyword::X:
        case Keyword::Y:
        case Keyword::Z:
        case Keyword::M1:
        case Keyword::M2:
        case Keyword::M3:
            return Unit::Millimetres;
        case Keyword::Servo3:
        case Keyword::Servo4:
        case Keyword::Servo5:
            return Unit::Degrees;
        case Keyword::P1:
        case Keyword::P2:
            return Unit::TiltSteps;
        // These take no number, so composeCommand sends their text as it stands and allows no
        // number field.
        case Keyword::Store:
        case Keyword::DeleteAll:
        case Keyword::Init:
        case Keyword::Replay:
            break;
    }
    return Unit::None;
}

const char* fieldOf(Unit u) {
    switch (u) {
        case Unit::Millimetres:
            return "mm";
        case Unit::Degrees:
            return "deg";
        case Unit::TiltSteps:
            return "steps";
        case Unit::None:
            break;
    }
    return "";
}

Composed refuse(const std::string& why) {
    Composed c;
    c.error = why;
    return c;
}

// A whole number field within [-limit, limit].
bool wholeNumber(const nlohmann::json& v, long limit, long& out) {
    // JSON keeps 5 and 5.0 as different types, and both are accepted here. 5.5 fails the trunc
    // test below, and a string or a boolean reaches the last return.
    if (v.is_number_integer()) {
        long long n = 0;
        if (!integerWithin(v, -limit, limit, n)) return false;
        out = static_cast<long>(n);
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested before the cast, because converting a double that does not fit in a
        // long is undefined.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > double(limit)) return false;
        out = static_cast<long>(d);
        return true;
    }
    return false;
}

std::string millimetresText(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", mm);
    return text;
}

}  // namespace

bool parseRequestBody(const std::string& text, Json& out, std::string& error) {
    // An empty body counts as an object without fields, so requests that need none may leave it
    // out.
    if (text.empty()) {
        out = Json::object();
        return true;
    }
    if (text.find('\0') != std::string::npos) {
        error = "malformed JSON in the request body: it holds a NUL byte";
        return false;
    }
    // The keys of each object open at the parser's position, innermost last.
    std::vector<std::set<std::string>> open;
    std::string twice;
    // The parser does not report a repeated key by itself, so {"mm":1,"mm":9} would pass with one
    // value silently dropped. Each open object has its own set: "b" may stand both in an outer
    // object and in one nested inside it, but not twice in either.
    const Json::parser_callback_t keys = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !open.empty()) {
            open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty() && twice.empty() &&
                   !open.back().insert(parsed.get<std::string>()).second) {
            twice = parsed.get<std::string>();
        }
        // Returning true keeps the element; the callback only watches and removes nothing from the
        // result.
        return true;
    };
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value,
    // tested next.
    out = Json::parse(text, keys, false);
    if (out.is_discarded()) {
        error = "malformed JSON in the request body";
        return false;
    }
    if (!twice.empty()) {
        error = "malformed JSON in the request body: the key \"" + twice + "\" is given twice";
        return false;
    }
    if (!out.is_object()) {
        error = "the request body must be a JSON object";
        return false;
    }
    return true;
}

std::int32_t stepsOfMm(double mm) {
    // lround takes halves away from zero, so equal jogs there and back cancel out: at 100 steps
    // per mm, 0.125 mm gives 13 steps and -0.125 mm gives -13.
    return static_cast<std::int32_t>(std::lround(mm * rig().stepsPerMm));
}

Composed composeCommand(const nlohmann::json& body) {
    if (!body.is_object()) return refuse("the request body is not a JSON object");
    const auto kw = body.find("keyword");
    if (kw == body.end() || !kw->is_string()) {
        return refuse("the field \"keyword\" (a string) is missing");
    }
    Keyword keyword{};
    if (!findKeyword(kw->get<std::string>(), keyword)) {
        std::string known;
        for (int i = 0; i < KeywordCount; ++i) {
            known += (i > 0 ? ", " : "") + pageName(static_cast<Keyword>(i));
        }
        return refuse("unknown keyword \"" + kw->get<std::string>() + "\" (known: " + known + ")");
    }
    const Unit unit = unitOf(keyword);
    const std::string name = pageName(keyword);
    // Fields are checked against what this keyword can use, so a "deg" sent with a keyword in mm
    // is an error and not a value quietly ignored.
    std::set<std::string> allowed{"keyword", "unconfirmed_ok"};
    if (unit != Unit::None) allowed.insert(fieldOf(unit));
    if (keyword == Keyword::DeleteAll) allowed.insert("confirm");
    for (const auto& item : body.items()) {
        if (allowed.count(item.key()) == 0) {
            return refuse("unexpected field \"" + item.key() + "\" for " + name);
        }
    }
    if (keyword == Keyword::DeleteAll) {
        const auto confirm = body.find("confirm");
        // Only the JSON value true will do; 1 or "true" is refused like a missing field.
        if (confirm == body.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
            return refuse("DELETEALL removes every stored position: it needs \"confirm\": true");
        }
    }
    Composed c;
    const auto unconfirmedOk = body.find("unconfirmed_ok");
    if (unconfirmedOk != body.end()) {
        if (!unconfirmedOk->is_boolean()) return refuse("\"unconfirmed_ok\" must be true or false");
        c.unconfirmedOk = unconfirmedOk->get<bool>();
    }
    // The controller's own text is used here, not the page name, so the comma is still there for
    // the number to follow: "X," and 250 make "X,250".
    c.line = keywordText(keyword);
    if (unit == Unit::None) {
        c.ok = true;
        return c;
    }
    const auto number = body.find(fieldOf(unit));
    if (number == body.end()) {
        return refuse(name + " needs the field \"" + fieldOf(unit) + "\"");
    }
    long n = 0;
    switch (unit) {
        case Unit::Millimetres: {
            if (!number->is_number()) return refuse("\"mm\" must be a number");
            const double mm = number->get<double>();
            // Must come before stepsOfMm, whose rounding and 32-bit cast need a finite value of
            // limited size.
            if (!std::isfinite(mm) || std::fabs(mm) > JogMax_mm) {
                return refuse("\"mm\" must lie within -" + millimetresText(JogMax_mm) + " and " +
                              millimetresText(JogMax_mm));
            }
            n = stepsOfMm(mm);
            // A move of 0 steps would do nothing; a winch jog of 0 still
            // declares the origin, which the page offers on purpose.
            const bool winch =
                keyword == Keyword::M1 || keyword == Keyword::M2 || keyword == Keyword::M3;
            // Tests the request as well as the rounded steps. At 100 steps per mm, 0.004 mm rounds
            // to 0 and is refused even for a winch; only an exact 0 for M1, M2 or M3 goes through.
            if (n == 0 && !(winch && mm == 0.0)) {
                return refuse(millimetresText(mm) + " mm rounds to 0 steps: nothing to do");
            }
            break;
        }
        case Unit::Degrees:
            if (!wholeNumber(*number, ServoJogMax_deg, n)) {
                return refuse("\"deg\" must be a whole number of degrees within -" +
                              std::to_string(ServoJogMax_deg) + " and " +
                              std::to_string(ServoJogMax_deg));
            }
            break;
        case Unit::TiltSteps:
            if (!wholeNumber(*number, TiltJogMax_steps, n)) {
                return refuse("\"steps\" must be a whole number within -" +
                              std::to_string(TiltJogMax_steps) + " and " +
                              std::to_string(TiltJogMax_steps));
            }
            break;
        // Keywords without a number have already returned above; the case keeps the switch
        // complete.
        case Unit::None:
            break;
    }
    c.line += std::to_string(n);
    c.ok = true;
    return c;
}

}  // namespace pendant
