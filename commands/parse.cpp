// Pure parsing of the command line and the positions file. Nothing here
// touches the machine or starts a move, so the fuzz targets call it directly.
#include <cstring>
#include <limits>

#include "commands/commands.h"

char commandsLine[CommandLineMax + 1];

namespace {

constexpr unsigned char CarriageReturn = '\r';
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();

struct KeywordInfo {
    Keyword keyword;
    const char* text;
    bool takesNumber;
};

// Dispatch order. A keyword's number is read at the offset of its length.
constexpr KeywordInfo Keywords[KeywordCount] = {
    {Keyword::Store, "STORE", false},   {Keyword::DeleteAll, "DELETEALL", false},
    {Keyword::Init, "INIT", false},     {Keyword::Replay, "REPLAY", false},
    {Keyword::P1, "P1,", true},         {Keyword::P2, "P2,", true},
    {Keyword::M1, "M1,", true},         {Keyword::M2, "M2,", true},
    {Keyword::M3, "M3,", true},         {Keyword::Servo3, "Servo3,", true},
    {Keyword::Servo4, "Servo4,", true}, {Keyword::Servo5, "Servo5,", true},
    {Keyword::X, "X,", true},           {Keyword::Y, "Y,", true},
    {Keyword::Z, "Z,", true},
};

// isspace in the C locale, without the locale.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The nearest value of the signed 32-bit range.
std::int32_t clamp32(std::int64_t value) {
    if (value > Int32Max) return static_cast<std::int32_t>(Int32Max);
    if (value < Int32Min) return static_cast<std::int32_t>(Int32Min);
    return static_cast<std::int32_t>(value);
}

bool endsToken(unsigned char b) {
    return b == ' ' || b == ';' || b == '"' || b == ',' || b == '\n' || b == '\r' || b == '#';
}

}  // namespace

std::int32_t readNumber(const char* text) {
    while (isSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate the magnitude, stopping growth just past the 32-bit range
    // so it can never overflow however many digits follow.
    std::int64_t magnitude = 0;
    for (; isDigit(*text); ++text) {
        if (magnitude <= Int32Max) magnitude = magnitude * 10 + (*text - '0');
    }
    return clamp32(negative ? -magnitude : magnitude);
}

std::int32_t addSaturated(std::int32_t a, std::int32_t b) {
    return clamp32(std::int64_t{a} + b);
}

const char* keywordText(Keyword keyword) {
    return Keywords[static_cast<int>(keyword)].text;
}
bool keywordTakesNumber(Keyword keyword) {
    return Keywords[static_cast<int>(keyword)].takesNumber;
}

ParsedLine parseCommandLine(const char* line) {
    ParsedLine parsed{};
    for (const KeywordInfo& info : Keywords) {
        if (std::strstr(line, info.text) == nullptr) continue;
        // The number sits at the keyword's length from the start of the line,
        // wherever the keyword was found. The line is at least that long,
        // since it contains the keyword.
        parsed.keywords[parsed.count] = info.keyword;
        parsed.numbers[parsed.count] =
            info.takesNumber ? readNumber(line + std::strlen(info.text)) : 0;
        ++parsed.count;
    }
    return parsed;
}

std::size_t readCommandLine(FILE* file) {
    commandsLine[0] = '\0';
    unsigned char last = 0;
    std::size_t count = 0;
    while (last != CarriageReturn && count < CommandLineMax) {
        if (std::fread(&last, 1, 1, file) != 1) break;
        commandsLine[count] = static_cast<char>(last);
        commandsLine[count + 1] = '\0';
        ++count;
    }
    return count;
}

void replayReaderStart(ReplayReader& reader) {
    reader.fieldCount = 0;
    reader.tokenLength = 0;
    reader.token[0] = '\0';
    reader.inComment = false;
}

bool replayReaderFeed(ReplayReader& reader, unsigned char byte, PositionRecord* record) {
    if (reader.inComment) {
        if (byte == '\n' || byte == '\r') reader.inComment = false;
        return false;
    }
    if (!endsToken(byte)) {
        if (reader.tokenLength < ReplayTokenMax) {
            reader.token[reader.tokenLength++] = static_cast<char>(byte);
            reader.token[reader.tokenLength] = '\0';
        }
        return false;
    }
    // The byte ends the token; only , and ; make it a field.
    bool complete = false;
    if (byte == '#') {
        reader.inComment = true;
    } else if (byte == ',' || byte == ';') {
        reader.fields[reader.fieldCount++] = readNumber(reader.token);
        if (reader.fieldCount == 7) {
            *record = PositionRecord{reader.fields[0], reader.fields[1], reader.fields[2],
                                     reader.fields[3], reader.fields[4], reader.fields[5],
                                     reader.fields[6]};
            reader.fieldCount = 0;
            complete = true;
        }
    }
    reader.tokenLength = 0;
    reader.token[0] = '\0';
    return complete;
}

std::size_t formatPositionRecord(char* buffer, std::size_t size, std::int32_t x, std::int32_t y,
                                 std::int32_t z, std::int32_t s3, std::int32_t s4,
                                 std::int32_t s5) {
    const int n = std::snprintf(buffer, size, "% 7ld, % 7ld, % 7ld, % 7d, % 7d, % 7d,        0;\n",
                                long{x}, long{y}, long{z}, s3, s4, s5);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
