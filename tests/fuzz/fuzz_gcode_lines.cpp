// Fuzz target: a G-code sender's stream as arbitrary bytes, as cablerig-gcode
// takes it: real-time bytes picked out, the rest through grbl's line handling
// (LineAssembler) into the interpreter, each line as G-code and as a jog.
// Only the interpreter (programs/gcode/interpreter.cpp) is linked in.
//
// Checked on every line:
//   * no line is longer than 79 characters, none holds a space, a control
//     character or a small letter;
//   * a refused line gives no action and leaves the state as it was;
//   * every action's numbers are finite and within their ranges (a dwell of
//     0 to a day, servo 3 to 5), and a state taken keeps a finite position.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gcode/interpreter.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_gcode_lines: %s\n", what);
    std::abort();
}

bool finite(const gcode::Vec& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void check(const gcode::Result& r, const gcode::State& before) {
    if (r.error != gcode::Ok) {
        if (!r.actions.empty()) fail("a refused line has actions");
        if (r.next.position.x != before.position.x || r.next.modal.motion != before.modal.motion ||
            r.next.feed_mm_min != before.feed_mm_min) {
            fail("a refused line changed the state");
        }
        return;
    }
    for (const gcode::Action& a : r.actions) {
        if (!finite(a.target) || !std::isfinite(a.feed_mm_min)) fail("an action's number");
        if (a.dwell_ms < 0 || a.dwell_ms > 86400000) fail("a dwell out of range");
        if (a.kind == gcode::ActionKind::Servo && (a.servo < 3 || a.servo > 5)) fail("servo");
    }
    if (!finite(r.next.position)) fail("the position is no longer finite");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gcode::LineAssembler assembler;
    gcode::State state;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c == '?' || c == '!' || c == '~' || c == 0x18 || c >= 0x80) continue;
        if (!assembler.feed(c)) continue;
        const std::string& line = assembler.line();
        if (line.size() > gcode::LineMax) fail("a line longer than grbl's");
        for (char ch : line) {
            if (ch <= ' ' || (ch >= 'a' && ch <= 'z')) fail("a line not cleaned");
        }
        const gcode::Result jog = gcode::interpret(line, state, true);
        check(jog, state);
        const gcode::Result r = gcode::interpret(line, state);
        check(r, state);
        if (r.error == gcode::Ok) state = r.next;
    }
    return 0;
}
