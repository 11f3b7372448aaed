// The commissioning walk from the pendant's set-up card: cablerig-commission
// started in the controller's directory (it refuses while a controller
// serves it), its questions relayed to the page and the page's answers to
// its standard input (docs/commissioning.md; docs/pendant.md, "Set-up").
// The program is the judge of every answer: the relay passes them on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/json_text.h"

namespace pendant {

// The lines of a walk kept for the page: its whole transcript many times.
constexpr std::size_t CommissionLinesMax = 600;
// The longest answer relayed (bytes): the program's own bound.
constexpr std::size_t CommissionAnswerMax_bytes = 200;

class Commissioning {
  public:
    // published: the walk's new state, as the page reads it.
    explicit Commissioning(std::function<void(const std::string&)> published);
    ~Commissioning();

    // Starts program in directory. false with why when a walk is under way
    // or the program cannot start.
    bool start(const std::string& program, const std::string& directory, std::string& why);
    // Hands an answer to the question asked. false with why when none is.
    bool answer(const std::string& text, std::string& why);
    // Ends the walk under way as its immediate stop does (SIGTERM): every
    // output off, nothing written. false when none is under way.
    bool stop();
    // {"state": "none" | "running" | "ended", "lines": [...],
    //  "question": {"text", "choices"} or null, "exit": status or null}
    Json state() const;

  private:
    void read(int output, pid_t pid);
    void publish();
    Json stateLocked() const;  // with mutex_ held

    std::function<void(const std::string&)> published_;
    mutable std::mutex mutex_;
    std::thread reader_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::string stateName_ = "none";
    std::vector<std::string> lines_;
    std::string question_;  // the line of the question asked, "" when none
    int exit_ = -1;
};

// The question of a line "? TEXT [a/b/c]": its text and choices; false for
// any other line.
bool questionOf(const std::string& line, std::string& text, std::vector<std::string>& choices);

}  // namespace pendant
