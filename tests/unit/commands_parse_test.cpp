// Pure parsing of the command line and the positions file: number reading,
// keyword search, the byte-wise line reader, the replay token reader and the
// STORE line format.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "common/numeric.h"

namespace {

constexpr std::int32_t Max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t Min32 = std::numeric_limits<std::int32_t>::min();

// ---- readNumber, addSaturated ------------------------------------------------

TEST(ReadNumber, ReadsLikeStrtolAndSaturatesAtThe32BitEnds) {
    struct Case {
        const char* text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"100", 100},
        {"-400", -400},
        {"+25", 25},
        {" \t\n\v\f\r12", 12},  // every C-locale white space is skipped
        {"007", 7},
        {"42abc", 42},  // what follows the digits is ignored
        {"", 0},
        {"abc", 0},
        {",100", 0},  // a keyword not at the start: the comma stands at the offset
        {"+-5", 0},
        {"- 5", 0},  // no white space between sign and digits
        {"2147483647", Max32},
        {"2147483648", Max32},
        {"-2147483648", Min32},
        {"-2147483649", Min32},
        {"99999999999999999999999999999999", Max32},
        {"-00000000000000000000000000000001", -1},  // leading zeros do not overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readNumber(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(AddSaturated, StopsAtTheEndsInsteadOfWrapping) {
    EXPECT_EQ(addSaturated(90, -100), -10);
    EXPECT_EQ(addSaturated(Max32, 1), Max32);
    EXPECT_EQ(addSaturated(Max32 - 5, 100), Max32);
    EXPECT_EQ(addSaturated(Min32, -1), Min32);
    EXPECT_EQ(addSaturated(Min32, Max32), -1);
}

// ---- parseCommandLine --------------------------------------------------------

struct Found {
    Keyword keyword;
    std::int32_t n;
    bool operator==(const Found& o) const { return keyword == o.keyword && n == o.n; }
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << keywordText(f.keyword) << f.n;
}

std::vector<Found> parse(const std::string& line) {
    const ParsedLine parsed = parseCommandLine(line.c_str());
    std::vector<Found> found;
    for (int i = 0; i < parsed.count; ++i) found.push_back({parsed.keywords[i], parsed.numbers[i]});
    return found;
}

TEST(ParseCommandLine, FindsEveryKeywordInTableOrderWithTheNumberAtItsOwnOffset) {
    using K = Keyword;
    struct Case {
        const char* line;
        std::vector<Found> expected;
    };
    const Case cases[] = {
        {"X,100\r", {{K::X, 100}}},
        {"P1,-25\r", {{K::P1, -25}}},
        {"Servo4,10\r", {{K::Servo4, 10}}},
        {"M3,\t+7\r", {{K::M3, 7}}},
        {"INIT\r", {{K::Init, 0}}},
        {"", {}},
        {"x,100\r", {}},  // case-sensitive
        {"init\r", {}},
        {" X,100\r", {{K::X, 0}}},  // not at the start: offset 2 holds the comma
        // Line feeds do not separate commands: Y reads its number at offset 2.
        {"X,100\nY,50\n", {{K::X, 100}, {K::Y, 100}}},
        // Table order, not the order in the line.
        {"INIT STORE\r", {{K::Store, 0}, {K::Init, 0}}},
        {"REPLAY DELETEALL\r", {{K::DeleteAll, 0}, {K::Replay, 0}}},
        {"Z,1 Y,2 X,3 M2,4 P2,5\r", {{K::P2, 0}, {K::M2, 0}, {K::X, 1}, {K::Y, 1}, {K::Z, 1}}},
        // "Servo5," holds no other keyword; a number reaching into the next
        // keyword still stops at its first non-digit.
        {"Servo5,20X,1\r", {{K::Servo5, 20}, {K::X, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.line), c.expected) << '"' << c.line << '"';
    }
}

TEST(ParseCommandLine, AZeroByteEndsTheTextForEveryKeyword) {
    const char line[] = "X,100\0Y,50\r";
    const ParsedLine parsed = parseCommandLine(line);
    ASSERT_EQ(parsed.count, 1);
    EXPECT_EQ(parsed.keywords[0], Keyword::X);
    EXPECT_EQ(parsed.numbers[0], 100);
}

TEST(ParseCommandLine, AllFifteenKeywordsAtOnce) {
    std::string line;
    for (int k = KeywordCount - 1; k >= 0; --k) line += keywordText(static_cast<Keyword>(k));
    const ParsedLine parsed = parseCommandLine(line.c_str());
    ASSERT_EQ(parsed.count, KeywordCount);
    for (int k = 0; k < KeywordCount; ++k) EXPECT_EQ(parsed.keywords[k], static_cast<Keyword>(k));
}

// ---- readCommandLine -------------------------------------------------------------

// The line buffer the reader fills, kept across reads as the service keeps it.
CommandLine commandsLine;

struct LineRead {
    std::size_t count;
    std::string stored;  // the count bytes of commandsLine
    long position;       // where the file stands afterwards
};

LineRead readLineOf(const std::string& bytes) {
    // fmemopen cannot open an empty buffer everywhere; /dev/null is an empty
    // file as well.
    std::string buffer = bytes;
    FILE* file =
        bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(buffer.data(), buffer.size(), "r");
    LineRead r{};
    r.count = readCommandLine(file, commandsLine);
    r.stored.assign(commandsLine, r.count);
    r.position = std::ftell(file);
    std::fclose(file);
    return r;
}

TEST(ReadCommandLine, StopsAfterTheFirstCarriageReturnAndReadsNothingBeyond) {
    const LineRead r = readLineOf("P1,5\r\nX,9\r");
    EXPECT_EQ(r.stored, "P1,5\r");
    EXPECT_EQ(r.position, 5);
    EXPECT_EQ(commandsLine[5], '\0');
}

TEST(ReadCommandLine, WithoutCarriageReturnTakesTheWholeFileLineFeedsIncluded) {
    const LineRead r = readLineOf("X,100\nY,50\n");
    EXPECT_EQ(r.stored, "X,100\nY,50\n");
    EXPECT_EQ(std::strlen(commandsLine), 11u);
}

TEST(ReadCommandLine, TakesAtMostTheFirst1000Bytes) {
    const std::string first(CommandLineMax, 'a');
    {
        const LineRead r = readLineOf(first + "X,7\r");
        EXPECT_EQ(r.count, CommandLineMax);
        EXPECT_EQ(r.stored, first);
        EXPECT_EQ(r.position, static_cast<long>(CommandLineMax));
        EXPECT_EQ(commandsLine[CommandLineMax], '\0');
    }
    {
        // A carriage return as byte 1000 still ends the line inside the limit.
        const std::string crLast = std::string(CommandLineMax - 1, 'b') + "\r";
        const LineRead r = readLineOf(crLast + "tail");
        EXPECT_EQ(r.stored, crLast);
    }
}

TEST(ReadCommandLine, EmptiesTheLineBeforeEachFileAndCountsAZeroByte) {
    readLineOf(std::string(CommandLineMax, 'z'));
    const LineRead empty = readLineOf("");
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(commandsLine[0], '\0');

    const LineRead nul = readLineOf(std::string("X,1\0Y,2\r", 8));
    EXPECT_EQ(nul.count, 8u);
    EXPECT_STREQ(commandsLine, "X,1");
}

// ---- replayReaderFeed ----------------------------------------------------------

using Record = std::vector<std::int32_t>;  // X, Y, Z, S3, S4, S5, sleep

std::vector<Record> records(const std::string& text) {
    ReplayReader reader;
    replayReaderStart(reader);
    std::vector<Record> out;
    for (const char c : text) {
        PositionRecord r{};
        if (replayReaderFeed(reader, static_cast<unsigned char>(c), &r)) {
            out.push_back({r.x, r.y, r.z, r.s3, r.s4, r.s5, r.sleep_s});
        }
    }
    return out;
}

TEST(ReplayReader, RecordsAsWrittenAndAsHandEdited) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Record> expected;
    };
    const Case cases[] = {
        {"stored line",
         "    100,    -200,    3000,      45,      90,     180,        0;\n",
         {{100, -200, 3000, 45, 90, 180, 0}}},
        {"empty file", "", {}},
        {"quotes of the echo command",
         "\"      1,       2,       3,      90,      90,      90,        0;\"\n",
         {{1, 2, 3, 90, 90, 90, 0}}},
        {"carriage return before line feed",
         "1,2,3,4,5,6,7;\r\n8,9,10,11,12,13,14;\r\n",
         {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}}},
        {"two records on one line",
         "1,2,3,4,5,6,7;8,9,10,11,12,13,14;",
         {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}}},
        {"record spanning lines", "1,2,\n3,4,\n5,6,7;", {{1, 2, 3, 4, 5, 6, 7}}},
        {"line end before the comma loses the number",
         "1,2,\n3,4,5\n,6,7;",
         {{1, 2, 3, 4, 0, 6, 7}}},
        {"separators interchangeable", "1;2;3;4;5;6;7,", {{1, 2, 3, 4, 5, 6, 7}}},
        {"space before the comma loses the number", "100 ,2,3,4,5,6,7;", {{0, 2, 3, 4, 5, 6, 7}}},
        {"tabs signs and letters belong to the token",
         "\t+1,-2,3x,y4,,6,7;",
         {{1, -2, 3, 0, 0, 6, 7}}},
        {"last record without final separator",
         "1,2,3,4,5,6,7;1,2,3,4,5,6,7",
         {{1, 2, 3, 4, 5, 6, 7}}},
        {"comment line holding commas",
         "# x,y,z,1,2,3,4;\n1,2,3,4,5,6,7;\n",
         {{1, 2, 3, 4, 5, 6, 7}}},
        // A comment drops the token it ends and does not restart the count.
        {"comment inside a record", "1,2,3,99#4,5,6,7;\r4,5,6,7;", {{1, 2, 3, 4, 5, 6, 7}}},
        {"missing separator shifts the fields",
         "10,20,30,90,90,90 0;\n40,50,60,90,90,90,0;\n",
         {{10, 20, 30, 90, 90, 0, 40}}},
        {"extremes saturate",
         "2147483648,-2147483649,0,0,0,0,-5;",
         {{Max32, Min32, 0, 0, 0, 0, -5}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(records(c.text), c.expected) << c.name;
    }
}

TEST(ReplayReader, ATokenLongerThan999BytesKeepsItsFirst999) {
    // 998 zeros, then 1, then 2: kept "0...01" reads 1, not 12.
    const std::string longX = std::string(ReplayTokenMax - 1, '0') + "12";
    EXPECT_EQ(records(longX + ",2,3,4,5,6,7;"), (std::vector<Record>{{1, 2, 3, 4, 5, 6, 7}}));
    // A long token of letters is simply 0, and the next token starts afresh.
    EXPECT_EQ(records(std::string(5000, 'q') + ",2,3,4,5,6,7;"),
              (std::vector<Record>{{0, 2, 3, 4, 5, 6, 7}}));
}

// ---- formatPositionRecord ------------------------------------------------------

TEST(FormatPositionRecord, FixedColumnsSignsAndWideValues) {
    struct Case {
        std::int32_t x, y, z, s3, s4, s5;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 0, 90, 90, 90, "      0,       0,       0,      90,      90,      90,        0;\n"},
        {100, -200, 3000, 45, 90, 180,
         "    100,    -200,    3000,      45,      90,     180,        0;\n"},
        {-999999, 999999, -1, 0, 180, 7,
         "-999999,  999999,      -1,       0,     180,       7,        0;\n"},
        // Seven or more digits widen the field and shift the rest.
        {Min32, Max32, 1234567, Min32, Max32, -1234567,
         "-2147483648,  2147483647,  1234567, -2147483648,  2147483647, -1234567,        0;\n"},
    };
    for (const Case& c : cases) {
        char buffer[160];
        const std::size_t n =
            formatPositionRecord(buffer, sizeof buffer, c.x, c.y, c.z, c.s3, c.s4, c.s5);
        EXPECT_EQ(std::string(buffer, n), c.expected);
    }
    char buffer[160];
    EXPECT_EQ(formatPositionRecord(buffer, sizeof buffer, 1, 2, 3, 4, 5, 6), 64u);
}

}  // namespace
