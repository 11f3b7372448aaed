// The pendant's parts that need no server: the commands the buttons make,
// the positions file's dwell edit, the judgement of a process to stop, the
// token and the cookie, the console's lines, the live state; and the byte
// escapes that the console shares with the sender and the status file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/text_escape.h"
#include "web/access.h"
#include "web/commands.h"
#include "web/console.h"
#include "web/controller_stop.h"
#include "web/hub.h"
#include "web/positions_file.h"

namespace {

using nlohmann::json;

TEST(WebCommands, MillimetresRoundToTheNearestWholeStep) {
    struct Case {
        double mm;
        std::int32_t steps;
    };
    for (const Case& c : {Case{0.1, 8}, Case{1, 82}, Case{10, 823}, Case{100, 8230}, Case{-0.1, -8},
                          Case{-100, -8230}, Case{0.006, 0}, Case{0.007, 1}}) {
        EXPECT_EQ(pendant::stepsOfMm(c.mm), c.steps) << c.mm;
    }
}

TEST(WebCommands, ButtonsBecomeOneCommandLine) {
    struct Case {
        const char* body;
        const char* line;  // "" when refused
        const char* why;   // part of the refusal
    };
    const Case cases[] = {
        {R"({"keyword": "X", "mm": 10})", "X,823", ""},
        {R"({"keyword": "Y", "mm": -0.1})", "Y,-8", ""},
        {R"({"keyword": "Z", "mm": 100})", "Z,8230", ""},
        {R"({"keyword": "Servo4", "deg": -10})", "Servo4,-10", ""},
        {R"({"keyword": "P2", "steps": 20})", "P2,20", ""},
        {R"({"keyword": "M3", "mm": 1})", "M3,82", ""},
        {R"({"keyword": "M1", "mm": 0})", "M1,0", ""},  // declares the origin
        {R"({"keyword": "P1", "steps": 0})", "P1,0", ""},
        {R"({"keyword": "INIT"})", "INIT", ""},
        {R"({"keyword": "STORE"})", "STORE", ""},
        {R"({"keyword": "REPLAY"})", "REPLAY", ""},
        {R"({"keyword": "DELETEALL", "confirm": true})", "DELETEALL", ""},
        {R"({"keyword": "DELETEALL"})", "", "confirm"},
        {R"({"keyword": "DELETEALL", "confirm": "yes"})", "", "confirm"},
        {R"({"keyword": "X", "mm": 0.001})", "", "rounds to 0 steps"},
        {R"({"keyword": "X", "mm": 0})", "", "rounds to 0 steps"},
        {R"({"keyword": "X", "mm": 1000.5})", "", "within"},
        {R"({"keyword": "X", "mm": "10"})", "", "must be a number"},
        {R"({"keyword": "X"})", "", "needs the field \"mm\""},
        {R"({"keyword": "X", "steps": 10})", "", "unexpected field \"steps\""},
        {R"({"keyword": "Servo3", "deg": 1.5})", "", "whole number"},
        {R"({"keyword": "Servo3", "deg": 181})", "", "whole number"},
        {R"({"keyword": "P1", "steps": 10001})", "", "whole number"},
        {R"({"keyword": "INIT", "mm": 1})", "", "unexpected field"},
        {R"({"keyword": "x", "mm": 1})", "", "unknown keyword"},
        {R"({"keyword": "X,100"})", "", "unknown keyword"},
        {R"({"mm": 1})", "", "\"keyword\""},
        {R"([1, 2])", "", "not a JSON object"},
    };
    for (const Case& c : cases) {
        const pendant::Composed got = pendant::composeCommand(json::parse(c.body));
        if (*c.line != '\0') {
            EXPECT_TRUE(got.ok) << c.body << ": " << got.error;
            EXPECT_EQ(got.line, c.line) << c.body;
        } else {
            EXPECT_FALSE(got.ok) << c.body << " gave " << got.line;
            EXPECT_NE(got.error.find(c.why), std::string::npos) << c.body << ": " << got.error;
        }
    }
}

// ---- The dwell edit -------------------------------------------------------------------

std::string storeLine(const char* dwell) {
    return std::string("    100,    -200,    3000,      45,      90,     180,") + dwell + ";\n";
}

TEST(WebPositions, TheDwellIsTheOnlyThingThatChanges) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t record;
        std::int32_t seconds;
        std::string expected;
    };
    const std::string header = "# pick and place, 3 records\r\n";
    const std::string first = "      0,       0,       0,      90,      90,      90,        2;\n";
    const Case cases[] = {
        {"STORE line, same width", header + first + storeLine("        0"), 1, 7,
         header + first + storeLine("        7")},
        {"wider number takes blanks", header + first + storeLine("        0"), 1, 86400,
         header + first + storeLine("    86400")},
        {"narrower number gives blanks", storeLine("      120"), 0, 3, storeLine("        3")},
        {"no blank to take", "1,2,3,4,5,6,0;", 0, 15, "1,2,3,4,5,6,15;"},
        {"empty field", "1,2,3,4,5,6,;\n", 0, 4, "1,2,3,4,5,6,4;\n"},
        {"tabs and text in the token", "1,2,3,4,5,6,\t5s\t;", 0, 9, "1,2,3,4,5,6,   9;"},
        {"comment inside the field", "1,2,3,4,5,6, # the dwell, in s; here\n 5;", 0, 60,
         "1,2,3,4,5,6, # the dwell, in s; here\n 60;"},
        {"record across lines, second of two on a line", "1,2,3,4,5,6,0;7,8,\n9,10,11,12,  1;", 1,
         22, "1,2,3,4,5,6,0;7,8,\n9,10,11,12, 22;"},
        {"dropped token before the separator", "1,2,3,4,5,6, 8 ;", 0, 2, "1,2,3,4,5,6, 8 2;"},
    };
    for (const Case& c : cases) {
        const pendant::PositionsScan before = pendant::scanPositions(c.file);
        ASSERT_GT(before.records.size(), c.record) << c.name;
        const std::string edited = pendant::withDwell(c.file, before.records[c.record], c.seconds);
        EXPECT_EQ(edited, c.expected) << c.name;
        // The controller's reader finds the same records, with the new dwell.
        const pendant::PositionsScan after = pendant::scanPositions(edited);
        ASSERT_EQ(after.records.size(), before.records.size()) << c.name;
        for (std::size_t i = 0; i < after.records.size(); ++i) {
            PositionRecord want = before.records[i].fields;
            if (i == c.record) want.sleep_s = c.seconds;
            const PositionRecord& got = after.records[i].fields;
            EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z &&
                        got.s3 == want.s3 && got.s4 == want.s4 && got.s5 == want.s5 &&
                        got.sleep_s == want.sleep_s)
                << c.name << ", record " << i;
        }
    }
}

TEST(WebPositions, AnIncompleteLastRecordIsCountedNotListed) {
    const pendant::PositionsScan scan = pendant::scanPositions("1,2,3,4,5,6,7;\n8,9,");
    EXPECT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.incompleteFields, 2);
}

// ---- Which process the stop may signal ------------------------------------------------

TEST(WebStop, OnlyAControllerOfThisDirectoryIsSignalled) {
    pendant::ProcessFacts own;  // a controller of the pendant's own user
    own.exists = true;
    own.cwdKnown = own.exeKnown = true;
    own.cwdIsOurs = true;
    own.exe = "/usr/local/bin/cablerig-kernel";
    own.comm = "cablerig-kernel";
    own.holdsDirectoryLock = true;
    pendant::ProcessFacts root;  // root's pigpio controller: /proc shows little
    root.exists = true;
    root.comm = "cablerig";
    root.holdsDirectoryLock = true;

    struct Case {
        const char* name;
        pendant::ProcessFacts facts;
        const char* refusal;  // "" when it is signalled
    };
    std::vector<Case> cases = {{"own controller", own, ""}, {"root's controller", root, ""}};
    auto c = own;
    c.exists = false;
    cases.push_back({"gone", c, "no such process"});
    c = own;
    c.cwdIsOurs = false;
    cases.push_back({"another directory", c, "working directory is not this one"});
    c = own;
    c.exe = "/usr/bin/sleep";
    cases.push_back({"another program", c, "is not a cablerig controller"});
    c = own;
    c.exe = "/home/u/cablerig/build/cablerig-sim";
    c.holdsDirectoryLock = false;  // a file system without flock
    cases.push_back({"simulator, no lock", c, ""});
    c = own;
    c.holdsDirectoryLock = false;
    c.lockHeldByAnother = true;
    cases.push_back({"another holds the lock", c, "another process holds"});
    c = own;
    c.exeKnown = false;
    cases.push_back({"half readable", c, "cannot be read"});
    c = root;
    c.holdsDirectoryLock = false;
    cases.push_back({"other user, no lock", c, "does not hold"});
    c = root;
    c.comm = "python3";
    cases.push_back({"other user's process holding the lock", c, "is not a cablerig controller"});
    c = own;
    c.exe = "/usr/bin/qemu-aarch64";
    cases.push_back({"emulator", c, "is not a cablerig controller"});

    for (const Case& k : cases) {
        const std::string verdict = pendant::judgeController(k.facts, {});
        if (*k.refusal == '\0') {
            EXPECT_EQ(verdict, "") << k.name;
        } else {
            EXPECT_NE(verdict.find(k.refusal), std::string::npos) << k.name << ": " << verdict;
        }
    }
    // An executable named on the command line counts as a controller.
    auto emulated = own;
    emulated.exe = "/usr/bin/qemu-aarch64";
    EXPECT_EQ(pendant::judgeController(emulated, {"/usr/bin/qemu-aarch64"}), "");
}

// ---- Access ------------------------------------------------------------------------------

TEST(WebAccess, CookiesHostsAndSecrets) {
    EXPECT_EQ(pendant::cookieValue("a=1; cablerig_pendant=abc; b=2", "cablerig_pendant"), "abc");
    EXPECT_EQ(pendant::cookieValue("xcablerig_pendant=abc", "cablerig_pendant"), "");
    EXPECT_EQ(pendant::cookieValue("cablerig_pendant=", "cablerig_pendant"), "");
    EXPECT_EQ(pendant::cookieValue("", "cablerig_pendant"), "");

    const std::vector<std::string> names{"127.0.0.1", "localhost", "::1"};
    EXPECT_TRUE(pendant::hostAllowed("127.0.0.1:8314", names, 8314));
    EXPECT_TRUE(pendant::hostAllowed("localhost:8314", names, 8314));
    EXPECT_TRUE(pendant::hostAllowed("[::1]:8314", names, 8314));
    EXPECT_FALSE(pendant::hostAllowed("127.0.0.1:8315", names, 8314));
    EXPECT_FALSE(pendant::hostAllowed("rebound.example:8314", names, 8314));
    EXPECT_FALSE(pendant::hostAllowed("", names, 8314));

    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(pendant::isLoopback(a)) << a;
    }
    for (const char* a : {"0.0.0.0", "192.168.1.5", "::", "128.0.0.1", "rig.local"}) {
        EXPECT_FALSE(pendant::isLoopback(a)) << a;
    }

    EXPECT_TRUE(pendant::sameSecret("abc", "abc"));
    EXPECT_FALSE(pendant::sameSecret("abc", "abd"));
    EXPECT_FALSE(pendant::sameSecret("abc", "abcd"));
    EXPECT_FALSE(pendant::sameSecret("", ""));  // no secret is never a match
    EXPECT_EQ(pendant::randomHex(32).size(), 64u);
    EXPECT_NE(pendant::randomHex(32), pendant::randomHex(32));
}

TEST(WebAccess, TheTokenFileIsMadeOnceAndMustStayPrivate) {
    char base[] = "/tmp/cablerig-web-token-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string path = std::string(base) + "/new/dir/token";

    const pendant::TokenFile made = pendant::loadOrCreateToken(path);
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.token.size(), 2 * pendant::TokenBytes);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((std::string(base) + "/new/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const pendant::TokenFile again = pendant::loadOrCreateToken(path);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.token, made.token);

    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const pendant::TokenFile readable = pendant::loadOrCreateToken(path);
    EXPECT_FALSE(readable.ok);
    EXPECT_NE(readable.error.find("mode 644"), std::string::npos) << readable.error;

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::ofstream(path) << "not a token\n";
    const pendant::TokenFile garbage = pendant::loadOrCreateToken(path);
    EXPECT_FALSE(garbage.ok);

    const std::string link = std::string(base) + "/link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(pendant::loadOrCreateToken(link).ok);
    std::system(("rm -rf " + std::string(base)).c_str());
}

// ---- The console ---------------------------------------------------------------------------

TEST(WebConsole, LinesAreShownAsTheControllerWroteThem) {
    EXPECT_EQ(pendant::consoleText("commandsLine='X,100\r'"), "commandsLine='X,100\\r'");
    EXPECT_EQ(pendant::consoleText(std::string("a\x01\x7f", 3)), "a\\x01\\x7f");
    EXPECT_EQ(pendant::consoleText("\xe9"), "\xc3\xa9");  // Latin-1 byte 0xe9 as UTF-8

    int changes = 0;
    pendant::ConsoleBuffer buffer([&] { ++changes; });
    pendant::LineSplitter splitter;
    const std::string text = "one\ntw";
    splitter.feed(text.data(), text.size(), buffer);
    splitter.feed("o\n", 2, buffer);
    std::uint64_t last = 0;
    EXPECT_EQ(buffer.since(0, last), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(buffer.since(1, last), (std::vector<std::string>{"two"}));
    EXPECT_EQ(changes, 2);
    for (std::size_t i = 0; i < pendant::ConsoleLines + 10; ++i)
        buffer.add("x" + std::to_string(i));
    const std::vector<std::string> kept = buffer.since(0, last);
    EXPECT_EQ(kept.size(), pendant::ConsoleLines);
    EXPECT_EQ(kept.back(), "x" + std::to_string(pendant::ConsoleLines + 9));
    EXPECT_EQ(buffer.since(last, last).size(), 0u);
    buffer.add(std::string(pendant::ConsoleLineMax + 5, 'a'));
    EXPECT_EQ(buffer.since(last - 1, last).back().size(), pendant::ConsoleLineMax + 3);
}

// Each reader's escapes side by side: the status file's JSON strings, a
// command shown on a terminal, a console line on the page.
TEST(TextEscape, EachReaderGetsTheBytesItCanTake) {
    struct Case {
        std::string bytes;
        const char* json;
        const char* terminal;
        const char* page;
    };
    const Case cases[] = {
        {"X,100", "X,100", "X,100", "X,100"},
        {"\r", "\\r", "\\r", "\\r"},
        {"\n", "\\n", "\\n", "\\x0a"},
        {"\t", "\\t", "\\x09", "\t"},
        {std::string(1, '\0'), "\\u0000", "\\x00", "\\x00"},
        {"\x1b", "\\u001b", "\\x1b", "\\x1b"},
        {"\x7f", "\\u007f", "\\x7f", "\\x7f"},
        {"\xe9", "\\u00e9", "\xe9", "\xc3\xa9"},
        {"\"\\", "\\\"\\\\", "\"\\", "\"\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapedBytes(c.bytes, EscapeStyle::Json), c.json) << c.json;
        EXPECT_EQ(escapedBytes(c.bytes, EscapeStyle::Terminal), c.terminal) << c.json;
        EXPECT_EQ(escapedBytes(c.bytes, EscapeStyle::Page), c.page) << c.json;
    }
}

// ---- The live state ------------------------------------------------------------------------

// Every wait below has something newer to find, so none waits.
TEST(WebHub, APageGetsOnlyWhatIsNewerThanWhatItHasSeen) {
    pendant::Hub hub;
    pendant::Hub::Seen seen;
    std::array<std::string, pendant::ChannelCount> changed;
    bool poked = true;

    hub.publish(pendant::StatusChannel, "s1");
    ASSERT_TRUE(hub.wait(seen, changed, poked));
    EXPECT_EQ(changed[pendant::StatusChannel], "s1");
    EXPECT_EQ(changed[pendant::PositionsChannel], "");
    EXPECT_FALSE(poked);

    // The same value again is nothing new; another channel's is.
    hub.publish(pendant::StatusChannel, "s1");
    hub.publish(pendant::PositionsChannel, "p1");
    ASSERT_TRUE(hub.wait(seen, changed, poked));
    EXPECT_EQ(changed[pendant::StatusChannel], "");
    EXPECT_EQ(changed[pendant::PositionsChannel], "p1");
    EXPECT_EQ(hub.value(pendant::StatusChannel), "s1");

    // A poke (new console lines) wakes the page with no channel changed.
    hub.poke();
    ASSERT_TRUE(hub.wait(seen, changed, poked));
    EXPECT_TRUE(poked);
    for (const std::string& value : changed) EXPECT_EQ(value, "");

    // A second page that has seen nothing gets every channel's last value.
    pendant::Hub::Seen fresh;
    ASSERT_TRUE(hub.wait(fresh, changed, poked));
    EXPECT_EQ(changed[pendant::StatusChannel], "s1");
    EXPECT_EQ(changed[pendant::PositionsChannel], "p1");

    hub.stop();
    EXPECT_FALSE(hub.wait(seen, changed, poked));
}

// ---- Numbers beyond 63 bits ----------------------------------------------------------------

// The JSON parser keeps an integer from 2^63 up as an unsigned one: read as
// a signed 64-bit number it would wrap to a small negative jog.
TEST(WebCommands, IntegersFrom2To63UpAreRefusedNotWrapped) {
    const char* const bodies[] = {
        R"({"keyword": "Servo3", "deg": 18446744073709551615})",  // 2^64 - 1: -1 wrapped
        R"({"keyword": "Servo3", "deg": 18446744073709551606})",  // -10 wrapped
        R"({"keyword": "Servo5", "deg": 9223372036854775808})",   // 2^63
        R"({"keyword": "P1", "steps": 18446744073709551615})",
        R"({"keyword": "P2", "steps": 9223372036854775809})",
        R"({"keyword": "X", "mm": 18446744073709551615})",
        R"({"keyword": "M1", "mm": 9223372036854775808})",
    };
    for (const char* body : bodies) {
        const pendant::Composed got = pendant::composeCommand(json::parse(body));
        EXPECT_FALSE(got.ok) << body << " gave " << got.line;
    }
}

// ---- A request read one way ----------------------------------------------------------------

TEST(WebRequests, ABodyIsOneJsonObjectReadOneWay) {
    struct Case {
        std::string body;
        const char* refusal;  // part of the refusal, "" when it is read
    };
    const Case cases[] = {
        {"", ""},
        {R"({"keyword": "X", "mm": 1} )"
         "\r\n",
         ""},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", ""},  // one key in two objects
        {R"({"keyword": "X", "keyword": "STORE"})", "\"keyword\" is given twice"},
        {R"({"keyword": "STORE", "x": {"a": 1, "a": 2}})", "\"a\" is given twice"},
        {R"({"x": [{"a": 1}, {"b": 1, "b": 2}]})", "\"b\" is given twice"},
        {std::string(R"({"keyword": "INIT"})") + '\0' + "junk", "NUL"},
        {std::string(R"({"keyword": "INIT"})") + '\0', "NUL"},
        {R"({"keyword": "INIT"} junk)", "malformed"},
        {R"({"keyword": "INIT"}{})", "malformed"},
        {"[1, 2]", "must be a JSON object"},
    };
    for (const Case& c : cases) {
        pendant::Json out;
        std::string error;
        const bool read = pendant::parseRequestBody(c.body, out, error);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(read) << c.body << ": " << error;
            EXPECT_TRUE(out.is_object()) << c.body;
        } else {
            EXPECT_FALSE(read) << c.body;
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.body << ": " << error;
        }
    }
}

TEST(WebRequests, OnlyJsonsOwnMediaTypeIsJson) {
    struct Case {
        const char* contentType;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON;charset=UTF-8", true},
        {" application/json ", true},
        {"application/jsonpwhatever", false},
        {"application/json-seq", false},
        {"application/json, text/html", false},
        {"xapplication/json", false},
        {"text/json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pendant::jsonMediaType(c.contentType), c.json) << c.contentType;
    }
}

// ---- The dwell edit beside the file's other writers ------------------------------------

// The edit never takes away a version of the file that a writer can still
// write to: neither one open for writing in another process (its later
// writes would go to the file the exchange took away), nor one a STORE
// appends to under the file's lock. It is refused, and the write lands.
TEST(WebPositions, TheDwellEditLosesNoWriteOfAnotherWriter) {
    char base[] = "/tmp/cablerig-web-dwell-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base;
    const std::string path = dir + "/coordinates.rig";
    const std::string first = "1,2,3,4,5,6,0;\n";
    const std::string appended = "7,8,9,10,11,12,0;\n";
    const auto version = [&] {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return pendant::fileVersion(st);
    };
    const auto read = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto idle = [] { return std::string(); };

    struct Case {
        const char* name;
        int flags;   // how the other writer holds the file open
        bool locks;  // it holds the positions file's lock, as a STORE does
        const char* refusal;
    };
    const Case cases[] = {
        {"a shell's exec 3>>", O_WRONLY | O_APPEND, false, "open for writing in another process"},
        {"a STORE under the lock", O_RDONLY, true, "is locked by another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path) << first;
        const int writer = open(path.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        if (c.locks) {
            ASSERT_EQ(flock(writer, LOCK_EX), 0);
        }
        const pendant::DwellEdit edit = pendant::setDwell(dir, 0, 5, version(), idle);
        EXPECT_FALSE(edit.ok);
        EXPECT_EQ(edit.status, 409);
        EXPECT_NE(edit.error.find(c.refusal), std::string::npos) << edit.error;
        if ((c.flags & O_ACCMODE) != O_RDONLY) {
            ASSERT_EQ(write(writer, appended.data(), appended.size()),
                      static_cast<ssize_t>(appended.size()));
            EXPECT_EQ(read(), first + appended);
        } else {
            EXPECT_EQ(read(), first);
        }
        close(writer);
        // With the writer gone, the same edit is made.
        const std::string before = read();
        const pendant::DwellEdit again = pendant::setDwell(dir, 0, 5, version(), idle);
        EXPECT_TRUE(again.ok) << again.error;
        EXPECT_EQ(read(), "1,2,3,4,5,6,5;\n" + before.substr(first.size()));
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
