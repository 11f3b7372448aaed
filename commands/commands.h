// Commands: the command file service, its keyword dispatch and jogs, and the
// positions file with STORE, DELETEALL and REPLAY.
//
// Protocol for the program that writes the command file:
//   * one command in "CablerigCommands.txt" in the controller's working
//     directory: the keyword at the first byte, its number (if any) right
//     after it, ended by a carriage return: "X,100\r", "P1,-25\r", "INIT\r";
//   * the line runs to the first carriage return (kept), at most 1000 bytes;
//     line feeds do not end it;
//   * every keyword found anywhere in the line runs, in table order, each
//     reading its number at the offset of its own length;
//   * a file with a carriage return is taken at once; one without (or an
//     empty one) once it has not changed for WriterSettle_us;
//   * the controller deletes the file when the line has been handled: that
//     is the only answer the writer gets.
//
// Positions file "coordinates.rig": records of seven integer fields
// X, Y, Z, S3, S4, S5, sleep; STORE appends
//   "    100,    -200,    3000,      45,      90,     180,        0;\n".
// The reader splits tokens at space ; " , \n \r #, keeps only tokens ended
// by , or ;, skips "#" comments to the line end and counts fields across
// lines: every seventh field completes a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Files and limits -------------------------------------------------------

constexpr const char* CommandFileName = "CablerigCommands.txt";
constexpr const char* PositionsFileName = "coordinates.rig";

// Longest command line taken, in bytes (the carriage return included).
constexpr std::size_t CommandLineMax = 1000;
// A command file without a carriage return is taken once its size and
// modification time have stood still this long (the writer is done).
constexpr std::uint64_t WriterSettle_us = 50000;
// Longest replay token kept; longer tokens are truncated to this many bytes.
constexpr std::size_t ReplayTokenMax = 999;
// Pause after each degree of the replay's servo-5 pre-move.
constexpr std::uint32_t PreMoveDegreePause_us = 200000;
// Jog pauses: a tilt step's driver wait (P2 waits the same again after it),
// a winch step's driver wait.
constexpr std::int32_t TiltJogPause_us = 20000;
constexpr std::int32_t WinchJogPause_us = 500;

// The line of the command file being handled, always zero-terminated.
extern char commandsLine[CommandLineMax + 1];

// ---- Pure parsing (no machine state, no I/O beyond the given FILE) ---------

// The number at text, like strtol base 10 in the C locale: leading white
// space, an optional sign, decimal digits up to the first other byte; no
// digits give 0; beyond the 32-bit range the nearest end of it.
std::int32_t readNumber(const char* text);

// a + b saturated to the 32-bit range.
std::int32_t addSaturated(std::int32_t a, std::int32_t b);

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
constexpr int KeywordCount = 15;

// Text of a keyword, and whether a number follows it (read at the offset of
// the keyword's length).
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

// Reads the line of an open command file into commandsLine: byte by byte up
// to and including the first carriage return, the end of the file, or
// CommandLineMax bytes. Returns the number of bytes stored (a NUL byte inside
// counts, but ends the text).
std::size_t readCommandLine(FILE* file);

// One record of the positions file.
struct PositionRecord {
    std::int32_t x, y, z, s3, s4, s5, sleep_s;
};

// Streaming reader of the positions file: feed it every byte in order.
struct ReplayReader {
    int fieldCount;                  // fields of the current record, 0..6
    std::int32_t fields[7];          // X, Y, Z, S3, S4, S5, sleep
    char token[ReplayTokenMax + 1];  // current token, zero-terminated
    std::size_t tokenLength;         // bytes kept (ReplayTokenMax at most)
    bool inComment;                  // skipping to the next \n or \r
};
void replayReaderStart(ReplayReader& reader);
// Returns true when byte completed a record, written to *record.
bool replayReaderFeed(ReplayReader& reader, unsigned char byte, PositionRecord* record);

// The STORE line, line end included, into buffer; returns its length.
std::size_t formatPositionRecord(char* buffer, std::size_t size, std::int32_t x, std::int32_t y,
                                 std::int32_t z, std::int32_t s3, std::int32_t s4, std::int32_t s5);

// ---- Commands ------------------------------------------------------------------

// One pass of the main loop: takes at most one command file, runs its line,
// deletes it. Returns at once when there is nothing to take.
void serviceCommandFile();

// Runs the commands of one parsed line in order.
void dispatchCommands(const ParsedLine& line);

void storePosition();       // STORE: append the current position
void deleteAllPositions();  // DELETEALL: delete the positions file
void replayPositions();     // REPLAY: move through the positions file
