/*
 * Runs the controller's replay reader over the file and, beside it, splits the same bytes into
 * tokens to compare what was typed with what was read. Each byte goes to the reader first; a
 * separator then closes a field and judges it, while any other token end may leave dropped text
 * behind. Dropped text and a line ending inside a record are held back until what follows shows
 * how to word them. Bytes must come in file order, and finish() must come last to settle what is
 * still held.
 */
#include "positions_check.h"

#include <limits>
#include <utility>

#include "common/text_escape.h"
#include "motion/kinematics.h"

namespace positionscheck {

namespace {

constexpr const char* FieldNames[RecordFields] = {"X", "Y", "Z", "S3", "S4", "S5", "sleep"};
constexpr int FirstServoField = 3;  // S3; S4 and S5 follow
constexpr int SleepField = 6;
// Typed text shown in a message: at most this many bytes, then "...".
constexpr std::size_t ShownMax_bytes = 40;

// The bytes that end a token, as the controller's reader has them
// (commands/parse.cpp).
bool endsToken(unsigned char b) {
    return b == ' ' || b == ';' || b == '"' || b == ',' || b == '\n' || b == '\r' || b == '#';
}
// isspace in the C locale (strtol's leading white space).
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
// A tab does not end a token, so a token can consist of tabs alone. It counts as blank, and so
// does an empty one.
bool isBlank(const std::string& text) {
    for (char c : text) {
        if (!isSpace(c)) return false;
    }
    return true;
}

std::string shown(const std::string& text) {
    // Cut before escaping, so the limit applies to the typed bytes and the escaped text can come
    // out longer.
    const bool cut = text.size() > ShownMax_bytes;
    return "'" + escapedBytes(cut ? text.substr(0, ShownMax_bytes) : text, EscapeStyle::Terminal) +
           (cut ? "...'" : "'");
}

const char* whatEnds(unsigned char b) {
    switch (b) {
        case ' ':
            return "a blank";
        case '"':
            return "a quote";
        case '#':
            return "a '#' (a comment)";
        // finish() passes 0 for the end of the file. A NUL byte in the file cannot be mistaken for
        // it, because endsToken() does not let it end a token.
        case 0:
            return "the end of the file";
        default:
            return "a line end";
    }
}

// A strict number: blanks, an optional sign, at least one digit, blanks,
// nothing else. *beyond32 tells one outside the 32-bit range.
bool strictNumber(const std::string& text, bool* beyond32) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t digitsFrom = at;
    std::int64_t size = 0;
    constexpr std::int64_t Past32 = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Stops growing at 2147483649 or more, which is out of range with either sign, so a long
        // run of digits cannot overflow. 2147483648 itself must stay exact: it is out of range
        // when positive but in range when negative.
        if (size < Past32) size = size * 10 + (text[at] - '0');
    }
    if (at == digitsFrom) return false;
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at != text.size()) return false;
    const std::int64_t value = negative ? -size : size;
    *beyond32 = value > std::numeric_limits<std::int32_t>::max() ||
                value < std::numeric_limits<std::int32_t>::min();
    return true;
}

}  // namespace

Checker::Checker(std::function<void(const Finding&)> onFinding) : onFinding_(std::move(onFinding)) {
    replayReaderStart(reader_);
}

void Checker::say(std::size_t line, std::size_t column, std::string message) {
    // Every finding passes through here, so the count matches the calls to onFinding_.
    ++findings_;
    onFinding_(Finding{line, column, std::move(message)});
}

void Checker::feed(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) byte(static_cast<unsigned char>(bytes[i]));
}

void Checker::byte(unsigned char b) {
    // Taken before the reader gets the byte, which can move its count on: a separator's value is
    // then found at this index.
    const int before = reader_.fieldCount;
    PositionRecord record{};
    if (replayReaderFeed(reader_, b, &record)) ++records_;
    if (inComment_) {
        // Commas and quotes inside a comment are ignored here. The position tracking below still
        // runs, so the line end that closes the comment also closes the line.
        if (b == '\n' || b == '\r') inComment_ = false;
    } else if (!endsToken(b)) {
        if (tokenLength_ == 0) {
            tokenLine_ = line_;
            tokenColumn_ = column_;
        }
        if (token_.size() <= ReplayTokenMax) token_.push_back(static_cast<char>(b));
        ++tokenLength_;
    } else {
        if (b == ',' || b == ';') {
            field(reader_.fields[before], static_cast<std::size_t>(before));
        } else {
            tokenEnds(b);
            if (b == '#') inComment_ = true;
        }
        token_.clear();
        tokenLength_ = 0;
    }
    // Line and column of the next byte.
    if (b == '\r' || (b == '\n' && !afterCr_)) {
        lineEnds();
    } else if (b != '\n') {
        // A "\n" right after a "\r" takes neither branch: the line was already counted and column_
        // must stay 1.
        ++column_;
    }
    afterCr_ = b == '\r';
}

// A token the reader drops: typed text lost unless it is only blanks.
void Checker::tokenEnds(unsigned char b) {
    if (tokenLength_ == 0 || isBlank(token_)) return;
    // Only one dropped token is held, so an earlier one is said first. In "12 34 5," the 12 is
    // reported when 34 ends, and 34 when the field 5 closes.
    reportLost();
    lost_ = Lost{tokenLine_, tokenColumn_, token_, b};
    hasLost_ = true;
}

// The line-end finding waits for what follows: at the end of the file the
// record is not run at all, which finish() says instead.
void Checker::reportOpenLine() {
    if (!hasOpenLine_) return;
    hasOpenLine_ = false;
    say(openLine_.line, openLine_.column, openLine_.message);
}

void Checker::reportLost() {
    // The held line end stands earlier in the file than the dropped token, so it is said first.
    reportOpenLine();
    if (!hasLost_) return;
    hasLost_ = false;
    say(lost_.line, lost_.column,
        shown(lost_.text) + " is never read: it ends at " + whatEnds(lost_.endedBy) +
            ", not at a ',' or ';'");
}

void Checker::field(std::int32_t value, std::size_t index) {
    reportOpenLine();
    const char* name = FieldNames[index];
    const bool blank = isBlank(token_);
    // Where the field's text stands: its token, or the separator itself.
    const std::size_t line = blank ? line_ : tokenLine_;
    const std::size_t column = blank ? column_ : tokenColumn_;
    if (blank && hasLost_ && lost_.line == line_) {
        // "1000 ," : the number is dropped and the empty token before the
        // separator is the field.
        hasLost_ = false;
        say(lost_.line, lost_.column,
            std::string(name) + " reads 0, not " + shown(lost_.text) + ": " +
                whatEnds(lost_.endedBy) + " stands between it and its separator");
    } else {
        reportLost();
        bool beyond32 = false;
        // At most one of these is said per field. The length test comes before strictNumber()
        // because token_ then holds only the beginning of what was typed.
        if (blank) {
            say(line, column, std::string(name) + " is empty and reads 0");
        } else if (tokenLength_ > ReplayTokenMax) {
            say(line, column,
                std::string(name) + " is " + std::to_string(tokenLength_) +
                    " bytes long; the controller keeps its first " +
                    std::to_string(ReplayTokenMax) + " and reads " + std::to_string(value));
        } else if (!strictNumber(token_, &beyond32)) {
            say(line, column,
                std::string(name) + " " + shown(token_) + " is not a number; it reads " +
                    std::to_string(value));
        } else if (beyond32) {
            say(line, column,
                std::string(name) + " " + shown(token_) + " lies beyond 32 bits and reads " +
                    std::to_string(value));
        }
    }
    const int fieldIndex = static_cast<int>(index);
    // Judges the value as read, whatever was said about the text, so one field can give two
    // findings.
    if (fieldIndex >= FirstServoField && fieldIndex < SleepField && clampServo(value) != value) {
        say(line, column,
            std::string(name) + " " + std::to_string(value) + " is clamped to " +
                std::to_string(clampServo(value)) + " degrees");
    }
    if (fieldIndex == SleepField && value < 0) {
        say(line, column,
            "sleep " + std::to_string(value) + " is no dwell: the controller waits 0 s");
    }
    if (lineFields_ == 0) {
        // Remembered for lineEnds(). If the line before held only 6 fields of a new record, this
        // line's first field has index 6 and is read as sleep, 6 places on.
        fieldsBeforeLine_ = fieldIndex;
        if (fieldIndex != 0) {
            say(line, column,
                "this line's first field is read as " + std::string(name) +
                    " of the record begun on line " + std::to_string(recordLine_) +
                    ", not as X: every field of the line is read " + std::to_string(fieldIndex) +
                    (fieldIndex == 1 ? " place" : " places") + " on");
        }
    }
    if (fieldIndex == 0) {
        // finish() points here if the record never completes.
        recordLine_ = line;
        recordColumn_ = column;
    }
    ++lineFields_;
}

void Checker::lineEnds() {
    reportLost();
    // Only a line that began at a record's start is blamed for ending inside one. A line that
    // began shifted was already reported at its first field.
    if (lineFields_ > 0 && fieldsBeforeLine_ == 0 && reader_.fieldCount != 0) {
        openLine_ = Finding{
            line_, column_,
            "the line ends inside a record, after its field " +
                std::string(FieldNames[reader_.fieldCount - 1]) + " (" +
                std::to_string(lineFields_) +
                " fields on the line, a record has 7): the controller reads the rest of the "
                "record from what follows, and every later field shifts"};
        // Held until the next field, dropped token or line end says it.
        hasOpenLine_ = true;
    }
    lineFields_ = 0;
    ++line_;
    column_ = 1;
}

void Checker::finish() {
    // Text after the last separator has no token end of its own, so it is closed here first; if it
    // is not blank, this also says a held line end.
    if (!inComment_) tokenEnds(0);
    // Must come before reportLost(), which would say the held line end as well as the incomplete
    // record below.
    hasOpenLine_ = false;
    reportLost();
    if (reader_.fieldCount != 0) {
        say(recordLine_, recordColumn_,
            "the file ends inside the record begun here (" + std::to_string(reader_.fieldCount) +
                " of 7 fields): the controller does not run it");
    }
}

}  // namespace positionscheck
