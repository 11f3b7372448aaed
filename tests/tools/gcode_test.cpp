// cablerig-gcode's interpreter, without a port: grbl 1.1's line handling,
// its error numbers, its order of execution, and what each line asks of the
// motion queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gcode/interpreter.h"

namespace {

using gcode::ActionKind;
using gcode::Result;
using gcode::State;

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// The actions of a line as words: "line 10,0,0 F100", "rapid 0,0,0",
// "dwell 1500", "servo 3 45", "position 1,2,3", "pause", "end".
std::string render(const Result& r) {
    std::string out;
    for (const gcode::Action& a : r.actions) {
        if (!out.empty()) out += "; ";
        const std::string at =
            number(a.target.x) + "," + number(a.target.y) + "," + number(a.target.z);
        switch (a.kind) {
            case ActionKind::Segment:
                out += a.rapid ? "rapid " + at : "line " + at + " F" + number(a.feed_mm_min);
                break;
            case ActionKind::Dwell:
                out += "dwell " + std::to_string(a.dwell_ms);
                break;
            case ActionKind::Servo:
                out += "servo " + std::to_string(a.servo) + " " + std::to_string(a.angle_deg);
                break;
            case ActionKind::SetPosition:
                out += "position " + at;
                break;
            case ActionKind::Pause:
                out += "pause";
                break;
            case ActionKind::End:
                out += "end";
                break;
        }
    }
    return out;
}

// The state after lines, each taken as the port takes it.
State after(const std::vector<std::string>& lines) {
    State s;
    for (const std::string& l : lines) {
        const Result r = gcode::interpret(l, s);
        EXPECT_EQ(r.error, 0) << l;
        s = r.next;
    }
    return s;
}

struct Case {
    std::vector<std::string> before;  // lines that set the state up
    std::string line;
    int error;
    std::string actions;  // with no error
};

TEST(GcodeInterpreter, LinesAndTheirErrors) {
    const Case cases[] = {
        // Motion, units, distance modes.
        {{}, "G1X10F100", 0, "line 10,0,0 F100"},
        {{}, "G0X1Y2Z-3", 0, "rapid 1,2,-3"},
        {{"G0X10"}, "G91G1X5F60", 0, "line 15,0,0 F60"},
        {{}, "G20G1X1F10", 0, "line 25.4,0,0 F254"},
        {{"G1F100"}, "X5", 0, "line 5,0,0 F100"},
        {{"G1F100", "G91"}, "X-2Y1", 0, "line -2,1,0 F100"},
        {{}, "G1X5", 22, ""},
        {{}, "", 0, ""},
        {{"G0X10", "G91"}, "G53G0X1", 0, "rapid 1,0,0"},
        {{}, "G53G2X1", 20, ""},
        // Dwells and servos, in grbl's order: servo, dwell, motion.
        {{}, "G4P1.5", 0, "dwell 1500"},
        {{}, "G4", 28, ""},
        {{}, "M280P3S45", 0, "servo 3 45"},
        {{}, "G1X10F100M280P4S30", 0, "servo 4 30; line 10,0,0 F100"},
        {{}, "M280P6S45", 20, ""},
        {{}, "M280P3", 28, ""},
        {{}, "M280P3S45.5", 20, ""},
        {{}, "G4P1M280S10", 20, ""},
        {{}, "G4P1M280P3S10", 25, ""},
        // The position: G92 says where the effector stands.
        {{}, "G92", 26, ""},
        {{}, "G92X0Y0Z0", 0, "position 0,0,0"},
        {{"G0X1Y2Z3"}, "G92X5", 0, "position 5,2,3"},
        {{"G0X1Y2Z3", "G91"}, "G92Z0", 0, "position 1,2,0"},
        {{}, "G92.1", 20, ""},
        // G28: home, or where G28.1 stored; axes given go there by way of
        // the point given.
        {{"G0X10Y20Z30"}, "G28", 0, "rapid 0,0,0"},
        {{"G0X1Y2Z3", "G28.1", "G0X10"}, "G28", 0, "rapid 1,2,3"},
        {{"G0X10Y20Z30"}, "G28Z5", 0, "rapid 10,20,5; rapid 10,20,0"},
        {{"G0X10Y20Z30"}, "G28.2", 20, ""},
        {{"G0X4", "G30.1", "G0X0"}, "G30", 0, "rapid 4,0,0"},
        // Program flow.
        {{}, "M0", 0, "pause"},
        {{}, "M2", 0, "end"},
        {{}, "M1", 0, ""},
        // A CAM program's header: everything the rig keeps or ignores.
        {{}, "G17G90G94G40G49G61G21G54", 0, ""},
        {{}, "M5", 0, ""},
        {{}, "M9", 0, ""},
        {{}, "T1", 0, ""},
        {{}, "S1000", 0, ""},
        {{}, "G80", 0, ""},
        // What the rig cannot do.
        {{}, "M3S1000", 20, ""},
        {{}, "M8", 20, ""},
        {{}, "T1M6", 20, ""},
        {{}, "G2X10Y10I5", 20, ""},
        {{}, "G38.2Z-1", 20, ""},
        {{}, "G10L20P0X0", 20, ""},
        {{}, "G93G1X1F1", 20, ""},
        {{}, "G55", 29, ""},
        {{}, "G43.1Z1", 20, ""},
        {{}, "A5", 20, ""},
        {{}, "G64", 20, ""},
        // Faults of the line itself.
        {{}, "5", 1, ""},
        {{}, "G1X", 2, ""},
        {{}, "G0X1000000000000000000000000000000000", 2, ""},
        {{}, "G1X1F-5", 4, ""},
        {{}, "G1X1X2F1", 25, ""},
        {{}, "G0G1X1", 24, ""},
        {{}, "G90G91", 21, ""},
        {{}, "G0X1G28", 24, ""},
        {{}, "N10000000G0X1", 27, ""},
        {{}, "G1.5X1", 23, ""},
        {{}, "M2.5", 23, ""},
        {{}, "G80X1", 31, ""},
        {{"G1F100"}, "X1I5", 36, ""},
        {{}, "G0X1P2", 36, ""},
        {{}, "T300", 38, ""},
        // What grbl does not read either: a checksum, a program's '%'.
        {{}, "N1G0X1*23", 1, ""},
        {{}, "%", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.line + "'");
        const State s = after(c.before);
        const Result r = gcode::interpret(c.line, s);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(render(r), c.actions);
        } else {
            EXPECT_TRUE(r.actions.empty());
            // A refused line leaves the state as it was.
            EXPECT_EQ(r.next.position.x, s.position.x);
            EXPECT_EQ(r.next.modal.incremental, s.modal.incremental);
            EXPECT_EQ(r.next.feed_mm_min, s.feed_mm_min);
        }
    }
}

TEST(GcodeInterpreter, ModalStateAsTaken) {
    // Units, distance, feed, line number and the position stay; a program's
    // end resets what grbl resets and keeps the units and the feed.
    State s = after({"N7G20G91G1X1F10"});
    EXPECT_TRUE(s.modal.inches);
    EXPECT_TRUE(s.modal.incremental);
    EXPECT_EQ(s.modal.motion, 1);
    EXPECT_DOUBLE_EQ(s.feed_mm_min, 254);
    EXPECT_DOUBLE_EQ(s.position.x, 25.4);
    EXPECT_EQ(s.lineNumber, 7);
    s = after({"N7G20G91G1X1F10", "G0", "M30"});
    EXPECT_FALSE(s.modal.incremental);
    EXPECT_EQ(s.modal.motion, 1);
    EXPECT_TRUE(s.modal.inches);
    EXPECT_DOUBLE_EQ(s.feed_mm_min, 254);
    EXPECT_EQ(s.lineNumber, 0);
}

TEST(GcodeInterpreter, Jogs) {
    const State s = after({"G0X1Y1Z1"});
    struct JogCase {
        std::string line;
        int error;
        std::string actions;
    };
    const JogCase cases[] = {
        {"G91X10F100", 0, "line 11,1,1 F100"},
        {"X5Y5F60", 0, "line 5,5,1 F60"},
        {"G53X5F100", 0, "line 5,1,1 F100"},
        {"G20G91X1F1", 0, "line 26.4,1,1 F25.4"},
        {"X10", 22, ""},
        {"G1X10F100", 16, ""},
        {"G4P1X1F1", 16, ""},
        {"X1F100S5", 36, ""},
        {"F100", 26, ""},
    };
    for (const JogCase& c : cases) {
        SCOPED_TRACE("'$J=" + c.line + "'");
        const Result r = gcode::interpret(c.line, s, true);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(render(r), c.actions);
            // A jog leaves the parser's modes as they were.
            EXPECT_EQ(r.next.modal.incremental, s.modal.incremental);
            EXPECT_EQ(r.next.modal.inches, s.modal.inches);
            EXPECT_EQ(r.next.modal.motion, s.modal.motion);
        }
    }
}

TEST(GcodeLineAssembler, CleansAsGrblDoes) {
    struct LineCase {
        const char* bytes;
        std::vector<std::string> lines;
        std::vector<bool> overflowed;
    };
    const std::string longLine(85, 'X');
    const LineCase cases[] = {
        {"g1 x10 (a comment) f100\n", {"G1X10F100"}, {false}},
        {"G0 X1 ; the rest (of it\n", {"G0X1"}, {false}},
        {"(only a comment)\n", {""}, {false}},
        {"(never closed\nG0X1\n", {"", "G0X1"}, {false, false}},
        {"G0X1\r\n", {"G0X1", ""}, {false, false}},
        {"/G0X1\n", {"G0X1"}, {false}},
        {"G0\tX1 \x01\n", {"G0X1"}, {false}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        gcode::LineAssembler a;
        std::vector<std::string> got;
        std::vector<bool> over;
        for (const char* p = c.bytes; *p; ++p) {
            if (a.feed(static_cast<unsigned char>(*p))) {
                got.push_back(a.line());
                over.push_back(a.overflowed());
            }
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(over, c.overflowed);
    }
    // 79 characters fit; the 80th overflows the line, which is then refused
    // whole, and the next one starts afresh.
    gcode::LineAssembler a;
    for (char c : std::string(79, '1')) a.feed(static_cast<unsigned char>(c));
    ASSERT_TRUE(a.feed('\n'));
    EXPECT_FALSE(a.overflowed());
    for (char c : longLine) a.feed(static_cast<unsigned char>(c));
    ASSERT_TRUE(a.feed('\n'));
    EXPECT_TRUE(a.overflowed());
    for (char c : std::string("G0X1")) a.feed(static_cast<unsigned char>(c));
    ASSERT_TRUE(a.feed('\n'));
    EXPECT_FALSE(a.overflowed());
    EXPECT_EQ(a.line(), "G0X1");
}

TEST(GcodeFormat, FixedAsGrblPrints) {
    EXPECT_EQ(gcode::formatFixed(-0.0004, 3), "0.000");
    EXPECT_EQ(gcode::formatFixed(-1.5, 3), "-1.500");
    EXPECT_EQ(gcode::formatFixed(1200.4, 0), "1200");
}

}  // namespace
