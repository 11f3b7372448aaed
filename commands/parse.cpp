// Pure parsing of the command line and the positions file. Nothing here
// touches the machine or starts a move, so the fuzz targets call it directly.
#include "commands/parse.h"

#include <cstring>
#include <limits>

#include "common/numeric.h"

namespace {

constexpr unsigned char CarriageReturn = '\r';
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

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

bool endsToken(unsigned char b) {
    return b == ' ' || b == ';' || b == '"' || b == ',' || b == '\n' || b == '\r' || b == '#';
}

}  // namespace

NumberScan scanNumber(const char* text) {
    const char* at = text;
    while (isSpace(*at)) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    // Accumulate the magnitude, stopping growth just past the 32-bit range
    // so it can never overflow however many digits follow.
    std::int64_t size = 0;
    const char* digitsFrom = at;
    for (; isDigit(*at); ++at) {
        if (size <= Int32Max + 1) size = size * 10 + (*at - '0');
    }
    const bool digits = at != digitsFrom;
    const std::int64_t value = negative ? -size : size;
    return NumberScan{saturate32(value), digits ? at : text, digits, saturate32(value) != value};
}

std::int32_t readNumber(const char* text) {
    return scanNumber(text).value;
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

std::size_t readCommandLine(FILE* file, CommandLine& line) {
    line[0] = '\0';
    unsigned char last = 0;
    std::size_t count = 0;
    while (last != CarriageReturn && count < CommandLineMax) {
        if (std::fread(&last, 1, 1, file) != 1) break;
        line[count] = static_cast<char>(last);
        line[count + 1] = '\0';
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
        if (reader.fieldCount == RecordFields) {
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

void replayReaderSkim(ReplayReader& reader, const unsigned char* bytes, std::size_t count) {
    PositionRecord dropped{};
    std::size_t i = 0;
    while (i < count) {
        if (reader.inComment) {
            // Nothing but a line end changes a reader inside a comment.
            const unsigned char* rest = bytes + i;
            const std::size_t restLength = count - i;
            const void* lf = std::memchr(rest, '\n', restLength);
            const std::size_t lfAt =
                lf != nullptr
                    ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - rest)
                    : restLength;
            const void* cr = std::memchr(rest, '\r', lfAt);
            const std::size_t endAt =
                cr != nullptr
                    ? static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - rest)
                    : lfAt;
            if (endAt == restLength) return;  // the comment goes on past these bytes
            i += endAt;                       // the line end, fed below, closes it
        }
        replayReaderFeed(reader, bytes[i], &dropped);
        ++i;
    }
}

std::size_t formatPositionRecord(char* buffer, std::size_t size, std::int32_t x, std::int32_t y,
                                 std::int32_t z, std::int32_t s3, std::int32_t s4,
                                 std::int32_t s5) {
    const int n = std::snprintf(buffer, size, "% 7ld, % 7ld, % 7ld, % 7d, % 7d, % 7d,        0;\n",
                                long{x}, long{y}, long{z}, s3, s4, s5);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
