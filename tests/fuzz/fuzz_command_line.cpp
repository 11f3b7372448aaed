// Fuzz target: the command file as arbitrary bytes, through the same reader
// and keyword parser the controller uses. Nothing here can start a move: only
// the pure parsing (commands/parse.cpp) is linked in.
//
// Checked on every input, against independent references:
//   * the line is the input up to and including the first carriage return,
//     or its first CommandLineMax bytes, whichever is shorter, always
//     zero-terminated right after the last byte stored;
//   * the keywords found are exactly those strstr finds in the line's text,
//     in dispatch order, each once;
//   * every number equals strtol (base 10, C locale) at the keyword's offset,
//     clamped to 32 bits;
//   * addSaturated equals the 64-bit sum clamped to 32 bits.
#include <cstdint>
#include <cstdio>  // fopencookie: GNU, and C++ on Linux defines _GNU_SOURCE
#include <cstdlib>
#include <cstring>
#include <limits>

#include "commands/parse.h"
#include "common/numeric.h"

namespace {

constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();

// The line buffer, filled by the reader for each input.
CommandLine commandsLine;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_command_line: %s\n", what);
    std::abort();
}

std::int32_t clamp32(long long v) {
    if (v > Int32Max) return static_cast<std::int32_t>(Int32Max);
    if (v < Int32Min) return static_cast<std::int32_t>(Int32Min);
    return static_cast<std::int32_t>(v);
}

// An in-memory file: the reader sees exactly the input's bytes through stdio,
// as it would a file on disk, also when the input is empty.
struct MemoryFile {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

ssize_t readMemory(void* cookie, char* buffer, std::size_t size) {
    auto* file = static_cast<MemoryFile*>(cookie);
    std::size_t n = file->size - file->offset;
    if (n > size) n = size;
    std::memcpy(buffer, file->data + file->offset, n);
    file->offset += n;
    return static_cast<ssize_t>(n);
}

// Every keyword in dispatch order, for the reference search.
constexpr Keyword AllKeywords[KeywordCount] = {
    Keyword::Store,  Keyword::DeleteAll, Keyword::Init, Keyword::Replay, Keyword::P1,
    Keyword::P2,     Keyword::M1,        Keyword::M2,   Keyword::M3,     Keyword::Servo3,
    Keyword::Servo4, Keyword::Servo5,    Keyword::X,    Keyword::Y,      Keyword::Z,
};

void checkLine(const std::uint8_t* data, std::size_t size, std::size_t length) {
    std::size_t expected = 0;
    while (expected < size && expected < CommandLineMax) {
        if (data[expected++] == '\r') break;
    }
    if (length != expected) fail("line length differs from the first line of the input");
    if (std::memcmp(commandsLine, data, length) != 0) fail("line bytes differ from the input");
    if (commandsLine[length] != '\0') fail("line not terminated after its last byte");
}

void checkParse(const char* line) {
    const ParsedLine parsed = parseCommandLine(line);
    if (parsed.count < 0 || parsed.count > KeywordCount) fail("keyword count out of range");
    int next = 0;
    for (Keyword keyword : AllKeywords) {
        const char* text = keywordText(keyword);
        if (std::strstr(line, text) == nullptr) continue;
        if (next >= parsed.count || parsed.keywords[next] != keyword) {
            fail("keyword missing or out of dispatch order");
        }
        long long expected = 0;
        if (keywordTakesNumber(keyword)) {
            expected = std::strtoll(line + std::strlen(text), nullptr, 10);
        }
        if (parsed.numbers[next] != clamp32(expected)) fail("number differs from strtol");
        ++next;
    }
    if (next != parsed.count) fail("keyword reported that the line does not hold");
}

void checkAddSaturated(const std::uint8_t* data, std::size_t size) {
    if (size < 2 * sizeof(std::int32_t)) return;
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::memcpy(&a, data, sizeof a);
    std::memcpy(&b, data + sizeof a, sizeof b);
    if (addSaturated(a, b) != clamp32(static_cast<long long>(a) + b)) fail("addSaturated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile memory{data, size, 0};
    cookie_io_functions_t io{};
    io.read = readMemory;
    FILE* file = fopencookie(&memory, "r", io);
    if (file == nullptr) fail("fopencookie");
    // A stale line from the previous input must not survive the read.
    std::memset(commandsLine, 'x', sizeof commandsLine);
    const std::size_t length = readCommandLine(file, commandsLine);
    std::fclose(file);
    checkLine(data, size, length);
    checkParse(commandsLine);
    checkAddSaturated(data, size);
    return 0;
}
