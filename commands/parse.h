// Pure parsing of the two files the controller reads: the command line and
// the positions file (docs/protocol.md is their normative description).
// Nothing here touches the machine, starts a move or opens a file, so the
// sender, the fuzz targets and the tools use it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/config.h"

// ---- Numbers ----------------------------------------------------------------------

// A command number or a field's value, read as docs/protocol.md ("The
// number") defines it: strtol base 10 in the C locale, saturated to 32 bits.
struct NumberScan {
    std::int32_t value;  // no digits give 0; beyond 32 bits the nearest end
    const char* end;     // the first byte after the digits (text when none)
    bool digits;         // at least one digit was read
    bool beyond32;       // the digits' value lies outside the 32-bit range
};
NumberScan scanNumber(const char* text);

// scanNumber(text).value: the command number and the value of a field.
std::int32_t readNumber(const char* text);

// ---- Command line -----------------------------------------------------------------

// Keyword::Servo3..Servo5 share their names with the servo angle variables
// of actuators/axes.h. A scoped enumerator is only ever named with its
// Keyword:: in front, so neither hides the other, but GCC's -Wshadow reports
// the enumerators of any file that includes axes.h first: off for this enum.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Keyword : std::uint8_t {
    Store,
    DeleteAll,
    Init,
    Replay,
    P1,
    P2,
    M1,
    M2,
    M3,
    Servo3,
    Servo4,
    Servo5,
    X,
    Y,
    Z,
};
#pragma GCC diagnostic pop
constexpr int KeywordCount = 15;

// Text of a keyword, and whether a number follows it (docs/protocol.md,
// "Keywords" and "The number").
const char* keywordText(Keyword keyword);
bool keywordTakesNumber(Keyword keyword);

// What one command line asks for: the keywords found, in dispatch order,
// each with its number (0 for those without).
struct ParsedLine {
    int count;
    Keyword keywords[KeywordCount];
    std::int32_t numbers[KeywordCount];
};
ParsedLine parseCommandLine(const char* line);

// A command line: at most CommandLineMax bytes and a terminating zero.
using CommandLine = char[CommandLineMax + 1];

// Reads the line of an open command file (docs/protocol.md, "The line") into
// line, byte by byte, zero-terminated right after the last byte stored.
// Returns the number of bytes stored (a NUL byte inside counts, but ends the
// text).
std::size_t readCommandLine(FILE* file, CommandLine& line);

// ---- Positions file ---------------------------------------------------------------

// One record of the positions file.
struct PositionRecord {
    std::int32_t x, y, z, s3, s4, s5, sleep_s;
};

// Streaming reader of the positions file (docs/protocol.md, "As read"): feed
// it every byte in order.
struct ReplayReader {
    int fieldCount;                     // fields of the current record, 0..6
    std::int32_t fields[RecordFields];  // X, Y, Z, S3, S4, S5, sleep
    char token[ReplayTokenMax + 1];     // current token, zero-terminated
    std::size_t tokenLength;            // bytes kept (ReplayTokenMax at most)
    bool inComment;                     // skipping to the next \n or \r
};
void replayReaderStart(ReplayReader& reader);
// Returns true when byte completed a record, written to *record.
bool replayReaderFeed(ReplayReader& reader, unsigned char byte, PositionRecord* record);
// Feeds count bytes in order, dropping the records they complete: for a
// reader whose state at the end is all that is wanted (STORE's look at how
// the file ends). Leaves the reader as replayReaderFeed byte by byte would,
// but passes over a comment's bytes at memchr's speed.
void replayReaderSkim(ReplayReader& reader, const unsigned char* bytes, std::size_t count);

// The STORE line (docs/protocol.md, "As written"), line end included, into
// buffer; returns its length.
std::size_t formatPositionRecord(char* buffer, std::size_t size, std::int32_t x, std::int32_t y,
                                 std::int32_t z, std::int32_t s3, std::int32_t s4, std::int32_t s5);
