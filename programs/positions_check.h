// The check of a hand-edited positions file (cablerig-info --check): every
// place where the controller's lenient reading (the replay reader of
// commands/parse.h, docs/protocol.md "As read") takes something other than
// what a strict reading of the typed text gives, and every value the
// controller clamps. A strict reading is one record per line of seven
// numbers, each number right before its ',' or ';', nothing but blanks and
// quotes around them, comments after a '#'. docs/protocol.md ("Checking a
// hand-edited file") lists what is flagged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "commands/parse.h"

namespace positionscheck {

// One place the two readings differ. line and column count from 1, in
// bytes; a line ends at "\n", "\r\n" or a lone "\r".
struct Finding {
    std::size_t line;
    std::size_t column;
    std::string message;
};

class Checker {
  public:
    explicit Checker(std::function<void(const Finding&)> onFinding);
    // The file's bytes in order, in as many pieces as they come.
    void feed(const char* bytes, std::size_t count);
    // The end of the file: what is still open is judged.
    void finish();
    // Records the controller runs (complete ones).
    std::size_t records() const { return records_; }
    std::size_t findings() const { return findings_; }

  private:
    // A token the controller drops (it ends at a blank, quote, line end or
    // '#') that holds more than blanks: typed text that is never read.
    struct Lost {
        std::size_t line = 0, column = 0;
        std::string text;
        unsigned char endedBy = 0;
    };

    void byte(unsigned char b);
    void tokenEnds(unsigned char b);
    void field(std::int32_t value, std::size_t index);
    void lineEnds();
    void reportLost();
    void reportOpenLine();
    void say(std::size_t line, std::size_t column, std::string message);

    std::function<void(const Finding&)> onFinding_;
    ReplayReader reader_;
    std::size_t records_ = 0, findings_ = 0;
    // Where the next byte stands.
    std::size_t line_ = 1, column_ = 1;
    bool afterCr_ = false;  // the byte before was a "\r": a "\n" now ends no new line
    // The current token: its first ReplayTokenMax + 1 bytes (enough to tell
    // a cut one) and its whole length.
    std::string token_;
    std::size_t tokenLength_ = 0, tokenLine_ = 1, tokenColumn_ = 1;
    bool inComment_ = false;
    // The line: fields read on it, and the reader's place in a record when
    // it began (0: at a record's start, as a strict reading has it).
    std::size_t lineFields_ = 0;
    int fieldsBeforeLine_ = 0;
    // Where the record now open began.
    std::size_t recordLine_ = 1, recordColumn_ = 1;
    Lost lost_;
    bool hasLost_ = false;
    // A line that ended inside a record it began, said once more follows.
    Finding openLine_;
    bool hasOpenLine_ = false;
};

}  // namespace positionscheck
