// Fuzz target: the positions file as arbitrary bytes, through the streaming
// replay reader, against a plain reference reader written from the file's
// rules. Only the pure parsing (commands/parse.cpp) is linked in, so no input
// can start a move.
//
// The reference, deliberately simple and slow:
//   * a token is every byte up to one of  space ; " , \n \r #  (tabs, signs,
//     letters and NUL bytes included); only one ended by , or ; is a field,
//     its value strtol base 10 of its first ReplayTokenMax bytes, clamped to
//     32 bits;
//   * "#" drops its token and skips every byte to the next \n or \r;
//   * every seventh field, counted across lines, completes a record.
// The reader must report exactly the reference's records, in order.
//
// When the input holds at least six 32-bit words, they are also stored with
// the STORE formatter and read back: the writer and the reader must agree.
//
// Skimming the input in two pieces (split where its first byte says) must
// leave a reader exactly as feeding it byte by byte does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "common/numeric.h"

namespace {

constexpr long long Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr long long Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr int FieldsPerRecord = 7;
constexpr int StoredFields = 6;  // the sleep field is always written as 0
// Room for the longest STORE line (six 11-character fields and the rest).
constexpr std::size_t StoreLineBytes = 160;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_positions: %s\n", what);
    std::abort();
}

bool sameRecord(const PositionRecord& a, const PositionRecord& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.s3 == b.s3 && a.s4 == b.s4 && a.s5 == b.s5 &&
           a.sleep_s == b.sleep_s;
}

std::int32_t referenceValue(const std::string& token) {
    // strtol stops at a NUL byte, as the reader's zero-terminated token does.
    const std::string kept = token.substr(0, ReplayTokenMax);
    const long long v = std::strtoll(kept.c_str(), nullptr, 10);
    if (v > Int32Max) return static_cast<std::int32_t>(Int32Max);
    if (v < Int32Min) return static_cast<std::int32_t>(Int32Min);
    return static_cast<std::int32_t>(v);
}

std::vector<PositionRecord> referenceRead(const std::uint8_t* data, std::size_t size) {
    std::vector<PositionRecord> records;
    std::int32_t fields[FieldsPerRecord] = {};
    int count = 0;
    std::string token;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char b = data[i++];
        switch (b) {
            case ' ':
            case '"':
            case '\n':
            case '\r':
                token.clear();
                break;
            case '#':
                token.clear();
                while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
                if (i < size) ++i;  // the line end closes the comment
                break;
            case ',':
            case ';':
                fields[count++] = referenceValue(token);
                token.clear();
                if (count == FieldsPerRecord) {
                    records.push_back(PositionRecord{fields[0], fields[1], fields[2], fields[3],
                                                     fields[4], fields[5], fields[6]});
                    count = 0;
                }
                break;
            default:
                token.push_back(static_cast<char>(b));
                break;
        }
    }
    return records;
}

std::vector<PositionRecord> readerRead(const std::uint8_t* data, std::size_t size) {
    static ReplayReader reader;  // as in the controller: 1 KB, not on the stack
    replayReaderStart(reader);
    std::vector<PositionRecord> records;
    for (std::size_t i = 0; i < size; ++i) {
        PositionRecord record{};
        if (replayReaderFeed(reader, data[i], &record)) records.push_back(record);
        if (reader.fieldCount < 0 || reader.fieldCount >= FieldsPerRecord) {
            fail("field counter out of range between bytes");
        }
        if (reader.tokenLength > ReplayTokenMax || reader.token[reader.tokenLength] != '\0') {
            fail("token buffer overrun or unterminated");
        }
    }
    return records;
}

void checkStoreRoundTrip(const std::uint8_t* data, std::size_t size) {
    std::int32_t v[StoredFields];
    if (size < sizeof v) return;
    std::memcpy(v, data, sizeof v);
    char line[StoreLineBytes];
    const std::size_t length =
        formatPositionRecord(line, sizeof line, v[0], v[1], v[2], v[3], v[4], v[5]);
    if (length == 0 || length >= sizeof line || line[length - 1] != '\n') {
        fail("STORE line truncated or without line end");
    }
    const auto records = readerRead(reinterpret_cast<const std::uint8_t*>(line), length);
    const PositionRecord expected{v[0], v[1], v[2], v[3], v[4], v[5], 0};
    if (records.size() != 1 || !sameRecord(records[0], expected)) {
        fail("a stored record does not read back as written");
    }
}

void checkSkimAgreesWithFeed(const std::uint8_t* data, std::size_t size) {
    static ReplayReader fed, skimmed;  // 1 KB each: not on the stack
    replayReaderStart(fed);
    replayReaderStart(skimmed);
    PositionRecord record{};
    for (std::size_t i = 0; i < size; ++i) replayReaderFeed(fed, data[i], &record);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    replayReaderSkim(skimmed, data, split);
    replayReaderSkim(skimmed, data + split, size - split);
    if (fed.fieldCount != skimmed.fieldCount || fed.inComment != skimmed.inComment ||
        fed.tokenLength != skimmed.tokenLength ||
        std::memcmp(fed.token, skimmed.token, fed.tokenLength + 1) != 0 ||
        !std::equal(fed.fields, fed.fields + fed.fieldCount, skimmed.fields)) {
        fail("skimming leaves the reader otherwise than feeding byte by byte");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto expected = referenceRead(data, size);
    const auto actual = readerRead(data, size);
    if (actual.size() != expected.size()) fail("record count differs from the reference");
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!sameRecord(actual[i], expected[i])) fail("record differs from the reference");
    }
    checkStoreRoundTrip(data, size);
    checkSkimAgreesWithFeed(data, size);
    return 0;
}
