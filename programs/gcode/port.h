// cablerig-gcode's grbl 1.1 session: what one sender sees on the port, from
// the banner to the last "ok", whatever carries the bytes (a pseudo-terminal
// or a TCP connection, programs/gcode/main.cpp). It takes the sender's bytes,
// picks the real-time ones out of the stream the moment they arrive, keeps
// the rest in order (never dropping one: past its bound it stops taking
// them, and the carrier stops reading), runs one line at a time through the
// interpreter (interpreter.h) into the motion queue (programs/queue_client.h)
// and answers each line in order, "ok" once the queue has taken all of it.
// docs/gcode.md is the user's description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/rig.h"
#include "gcode/interpreter.h"
#include "motion/geometry.h"
#include "queue_client.h"

namespace gcode {

// grbl's banner and version.
constexpr const char* GrblVersion = "1.1h";
// Bytes of the sender's stream kept unread at most (past it the carrier
// stops reading, and the sender's writes wait): a sender that counts
// characters never has more than grbl's 128 in flight.
constexpr std::size_t StagingMax_bytes = 65536;
// grbl's receive buffer, as $I and character-counting senders know it.
constexpr std::size_t RxBuffer_bytes = 128;

// $$: the rig's settings under grbl's numbers, read-only (docs/gcode.md,
// "Settings").
std::vector<std::pair<int, std::string>> grblSettings(const Rig& r);

class Session {
  public:
    // directory: the controller's working directory (its queue's socket);
    // version: this program's, for $I.
    Session(const Rig& r, std::string directory, std::string version);

    // A sender came (the pseudo-terminal was opened, a TCP client
    // connected): a fresh session, connected to the queue, with the banner.
    void open();
    // The sender went: its line is forgotten and the queue's connection
    // closed; what the queue took runs to its end.
    void close();
    bool isOpen() const { return open_; }

    // The sender's bytes. Takes them all (real-time bytes act at once) while
    // wantsInput(); the caller reads no more while it is false.
    void input(const unsigned char* bytes, std::size_t n);
    bool wantsInput() const { return staging_.size() < StagingMax_bytes; }

    // Runs what can run now: the next lines, the queue's answers.
    void step();
    // Bytes for the sender, taken by the caller.
    std::string& output() { return out_; }

    // The queue's connection, for the caller's poll (-1 when none).
    int queueFd() const { return client_.fd(); }
    bool queueWantsWrite() const { return client_.wantsWrite(); }
    // Call when queueFd() is readable or writable.
    void queueEvent();

  private:
    enum class Alarm : std::uint8_t { None, NoController, Unconfirmed };
    enum class StepKind : std::uint8_t { Send, WaitAllDone, WaitDone, Pause, Message };
    struct Step {
        StepKind kind = StepKind::Send;
        queue::Request request;
        bool motion = false;  // a segment or jog: its target becomes the parser's position
        Vec target;
        std::string text;
        static Step of(StepKind k) {
            Step s;
            s.kind = k;
            return s;
        }
    };
    struct Job {
        std::vector<Step> steps;
        std::size_t at = 0;
        std::uint64_t awaiting = 0;      // the request sent whose answer is awaited
        std::uint64_t awaitingDone = 0;  // the queued request whose done is awaited
        bool doneSeen = false;
        bool jog = false;
        bool home = false;
        bool confirms = false;  // G92: the position is confirmed once taken
        State next;
        int accepted = 0;  // motions the queue took
        Vec lastTarget;
        bool pauseStarted = false;
    };

    // Lines.
    void startLine(const std::string& line, bool overflowed);
    void systemLine(const std::string& line);
    void gcodeLine(const std::string& line, bool jog);
    void finishJob();
    void failJob(int error, const std::string& message);
    void runJob();
    void answer(int error, const std::string& message = "");
    void message(const std::string& text);

    // Real time.
    void realtime(unsigned char c);
    void softReset();
    void feedHold(bool door);
    void cycleStart();
    void jogCancel();

    // The queue.
    bool connectQueue(std::string& why);
    void lostQueue(const std::string& why);
    void handle(const queue::Reply& r);
    bool refreshStatus(std::string& why);
    void sendBanner();
    void statusReport();
    std::string state() const;
    bool jogging() const;
    bool positionPending() const;
    std::string checkTarget(const Action& a, const Vec& from, bool jog) const;
    void alarmMessages();

    Rig rig_;
    std::array<Point, CableCount> anchors_;
    std::string directory_;
    std::string version_;
    queue::Client client_;
    bool open_ = false;
    std::string out_;
    std::string staging_;
    LineAssembler assembler_;
    State parser_;
    bool jobActive_ = false;
    Job job_;
    Alarm alarm_ = Alarm::None;
    std::string alarmWhy_;
    bool checkMode_ = false;
    bool paused_ = false;  // M0
    bool door_ = false;    // a hold by the safety door byte
    bool resetPending_ = false;
    std::uint64_t abortN_ = 0;
    bool statusWanted_ = false;
    std::uint64_t statusN_ = 0;
    bool haveStatus_ = false;
    queue::Status last_;
    std::uint64_t lineCount_ = 0;
    std::set<std::uint64_t> jogs_;  // jog requests the queue took, not yet ended
    bool resyncAfterJogs_ = false;
    bool held_ = false;  // a hold sent and no resume since
    bool overridesSaid_ = false;
    int wcoCounter_ = 0;
    int ovrCounter_ = 0;
    std::uint64_t resyncN_ = 0;
    std::vector<std::uint64_t> ignoredAnswers_;
};

}  // namespace gcode
