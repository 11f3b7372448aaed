// cablerig-commission: the commissioning walk of a rig just wired
// (docs/commissioning.md is its normative description). It drives the
// outputs itself, through the hardware seam, and so runs only where no
// controller runs: it takes the working directory's lock, the controller's,
// for its whole run, and refuses while a controller holds it. Built once per
// backend, as the safe-output program is: cablerig-commission (kernel),
// cablerig-commission-pi (wiringPi and pigpio), cablerig-commission-sim
// (traced as the simulator traces the controller).
//
// The walk, each step a question on standard output and an answer on
// standard input, so that a person at a terminal or the pendant (which
// relays them) can walk it:
//   1. the motors' supply off: each output in turn (the run-state pin, each
//      winch's DIR and STEP, each coil, each servo line) held at its level
//      for some seconds, a servo line pulsing, while the user looks at a
//      meter or an LED on it: yes, no or skip;
//   2. the supply on: each winch and tilt motor buzzed (a few steps out and
//      back, twice, through the step generator's schedules and the one
//      loop), the user saying which one moved and which way it went first;
//      each servo swept to its limits, which the user accepts or changes;
//   3. the rig file those answers imply (directions, the pins of each motor,
//      the servo lines and limits), written beside the old one, which is
//      kept, only after a last yes.
// Every question is one line, "? TEXT [a/b/c]"; every other line is said.
// An answer outside the choices is asked again; "quit", the end of the
// answers, SIGINT or an immediate-stop signal end the walk with every output
// off and nothing written.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "actuators/pin_lists.h"
#include "command_line.h"
#include "commands/files.h"
#include "commands/outputs_record.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "common/outcome.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "common/text_escape.h"
#include "hardware/hardware.h"
#include "hardware/pin_numbers.h"
#include "rig_file_edit.h"

namespace {

constexpr const char* Program = "cablerig-commission";
constexpr int ExitDone = 0;        // written, or nothing to change; no fault found
constexpr int ExitCannot = 1;      // refused or failed (said why): nothing changed
constexpr int ExitUsage = 2;       // usage
constexpr int ExitNotWritten = 3;  // ended without writing: "no" at the last question, quit, a stop
constexpr int ExitFaults = 4;      // faults the rig file cannot mend (said on standard error)

// How long each output is held at its level before its question (s): time
// to put a meter's probe on it. It stays there until the answer.
constexpr std::uint32_t DefaultHold_s = 3;
// A winch's buzz: this much cable (mm) out and back, twice: a few turns of
// a small drum, plain to see, never far.
constexpr double BuzzCable_mm = 2.0;
// A tilt motor's buzz: this much platform tilt (degrees) out and back, twice.
constexpr double BuzzTilt_deg = 5.0;
// The rest between the halves of a buzz (us): the eye tells the first way
// from the way back.
constexpr std::uint32_t BuzzRest_us = 300000;
// A servo's sweep: one degree per this pause (us), 180 degrees in 3.6 s.
constexpr std::int32_t SweepDegreePause_us = 20000;
// An answer is waited for in slices of this (ms), so that a stop is seen.
constexpr int AnswerSlice_ms = 200;
// The longest answer kept (bytes); the rest of a longer line is dropped.
constexpr std::size_t AnswerMax_bytes = 200;

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) {
    interrupted = 1;
}

bool stopped() {
    return interrupted != 0 || hw::immediateStopSignal() != 0;
}

std::string lowerWords(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string gpioText(int wiringPiPin) {
    const int bcm = pinmap::bcmOfWiringPi(wiringPiPin);
    return "GPIO " + std::to_string(bcm) + " (header pin " +
           std::to_string(pinmap::headerPinOfBcm(bcm)) + ")";
}

std::string lineText(int bcm) {
    return "GPIO " + std::to_string(bcm) + " (header pin " +
           std::to_string(pinmap::headerPinOfBcm(bcm)) + ")";
}

std::string flags(const bool* v, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += std::string(i > 0 ? ", " : "") + (v[i] ? "true" : "false");
    return out + "]";
}

std::string numbers(const int* v, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// ---- Questions and answers ------------------------------------------------------

enum class Ended { No, Quit, NoMoreAnswers, Stopped };

class Asker {
  public:
    // Asks text with its choices ("N" in a choice stands for a whole number)
    // until the answer is one of them; false when the walk ends instead.
    bool ask(const std::string& text, const std::vector<std::string>& choices,
             std::string& answer) {
        for (;;) {
            std::string shown;
            for (const std::string& c : choices) shown += (shown.empty() ? "" : "/") + c;
            std::printf("? %s [%s]\n", text.c_str(), shown.c_str());
            std::fflush(stdout);
            std::string line;
            if (!readLine(line)) return false;
            answer = lowerWords(line);
            if (answer == "quit") {
                ended_ = Ended::Quit;
                return false;
            }
            for (const std::string& c : choices) {
                if (matches(lowerWords(c), answer)) return true;
            }
            std::printf("  \"%s\" is none of the answers: give one of %s\n",
                        escapedBytes(answer, EscapeStyle::Terminal).c_str(), shown.c_str());
        }
    }
    Ended ended() const { return ended_; }

  private:
    // A choice's "n" matches a whole number of at most three digits.
    static bool matches(const std::string& choice, const std::string& answer) {
        const std::size_t n = choice.find(" n");
        if (n == std::string::npos || n + 2 != choice.size()) return choice == answer;
        const std::string head = choice.substr(0, n + 1);
        if (answer.compare(0, head.size(), head) != 0) return false;
        const std::string digits = answer.substr(head.size());
        return !digits.empty() && digits.size() <= 3 &&
               std::all_of(digits.begin(), digits.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    }
    bool readLine(std::string& line) {
        line.clear();
        for (;;) {
            if (stopped()) {
                ended_ = Ended::Stopped;
                return false;
            }
            // Readable, or hung up (the answers' end: the read says so).
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (poll(&in, 1, AnswerSlice_ms) != 1) continue;
            char c = 0;
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (stopped()) continue;         // said as the stop, not as the answers' end
                if (!line.empty()) return true;  // a last line without its end
                ended_ = Ended::NoMoreAnswers;
                return false;
            }
            if (c == '\n') return true;
            if (line.size() < AnswerMax_bytes) line += c;
        }
    }
    Ended ended_ = Ended::No;
};

// ---- The outputs -----------------------------------------------------------------

int runStateLevel(bool enabled) {
    return enabled == rig().runStateActiveHigh ? hw::High : hw::Low;
}

// Every output at its off level, every servo's pulses stopped.
void allOff() {
    const PinList pins = outputPins();
    for (std::size_t i = 0; i < pins.count; ++i) {
        hw::writePin(pins.pins[i],
                     pins.pins[i] == rig().runStatePin ? runStateLevel(false) : hw::Low);
    }
    const LineList lines = servoLines();
    for (std::size_t i = 0; i < lines.count; ++i) hw::setServoWidth(lines.lines[i], 0);
}

// One output of the first step: a pin at a level, or a servo line pulsing.
struct Output {
    std::string what;
    int pin;     // pin map number, -1 for a servo line
    int level;   // the level shown
    int line;    // BCM, for a servo line
    int offset;  // the servo's horn offset (degrees)
};

std::vector<Output> outputsInTurn() {
    std::vector<Output> out;
    const bool high = rig().runStateActiveHigh;
    out.push_back(Output{std::string("the run-state pin (the drivers' enable), at its active ") +
                             (high ? "HIGH" : "LOW"),
                         rig().runStatePin, runStateLevel(true), -1, 0});
    for (const AxisRow& a : Axes) {
        if (a.kind == AxisKind::Winch) {
            const std::string w = "winch " + std::to_string(a.index + 1);
            out.push_back(Output{w + " DIR, HIGH", a.pins[0], hw::High, -1, 0});
            out.push_back(Output{w + " STEP, HIGH", a.pins[1], hw::High, -1, 0});
        } else if (a.kind == AxisKind::Tilt) {
            for (int c = 0; c < 4; ++c) {
                out.push_back(Output{std::string("tilt ") + a.name + " coil " +
                                         std::to_string(c + 1) + " of 4, HIGH",
                                     a.pins[c], hw::High, -1, 0});
            }
        }
    }
    for (const AxisRow& a : Axes) {
        if (a.kind != AxisKind::Servo) continue;
        const std::int32_t width = servoPulseWidth_us(StartAngle_deg, a.servoOffset_deg);
        out.push_back(Output{std::string(a.name) + "'s line, pulses of " + std::to_string(width) +
                                 " us every " + std::to_string(ServoPeriod_us / 1000) + " ms",
                             -1, hw::High, a.servoLine, a.servoOffset_deg});
    }
    return out;
}

// ---- The walk ----------------------------------------------------------------------

// A motor output's answer: which motor it moved (-1: none, not asked: -2)
// and whether it went the other way than its steps ask.
struct Moved {
    int motor = -2;
    bool reversed = false;
};

class Walk {
  public:
    explicit Walk(std::uint32_t hold_s) : hold_s_(hold_s), old_(rig()) {}

    // The first step; false when the walk ended.
    bool outputs() {
        std::printf(
            "\nStep 1 of 3: every output in turn, with the motors' supply OFF.\n"
            "Each is held %u s and then until the answer; look at it with a meter or an "
            "LED (and a series resistor) between it and ground.\n",
            static_cast<unsigned>(hold_s_));
        std::string a;
        if (!asker_.ask("Is the motors' supply off (the drivers' and the coils' power; the Pi "
                        "stays on)?",
                        {"yes"}, a)) {
            return false;
        }
        for (const Output& o : outputsInTurn()) {
            const std::string where = o.pin >= 0 ? gpioText(o.pin) : lineText(o.line);
            std::printf("now: %s, %s\n", where.c_str(), o.what.c_str());
            std::fflush(stdout);
            if (o.pin >= 0) {
                hw::writePin(o.pin, o.level);
            } else {
                hw::setServoWidth(o.line, servoPulseWidth_us(StartAngle_deg, o.offset));
            }
            hw::pause_s(hold_s_);
            const bool asked =
                asker_.ask(where + ", " + o.what + ": does it show?", {"yes", "no", "skip"}, a);
            if (o.pin >= 0) {
                hw::writePin(o.pin, o.pin == rig().runStatePin ? runStateLevel(false) : hw::Low);
            } else {
                hw::setServoWidth(o.line, 0);
            }
            if (!asked) return false;
            if (a == "no") {
                faults_.push_back(where + ", " + o.what +
                                  ": not seen: check its wire from the "
                                  "header to the driver (and the meter's ground)");
            }
        }
        return true;
    }

    // The second step; false when the walk ended.
    bool motors() {
        std::printf(
            "\nStep 2 of 3: each motor buzzed, each servo swept, with the motors' supply "
            "ON.\n");
        std::string a;
        if (!asker_.ask("Switch the motors' supply ON now and keep clear of the cables, the "
                        "drums and the platform. Ready?",
                        {"yes", "skip"}, a)) {
            return false;
        }
        if (a == "skip") {
            std::printf(
                "motors not buzzed: their directions and pins stay as the rig file "
                "has them\n");
            motorsSkipped_ = true;
            return true;
        }
        hw::writePin(rig().runStatePin, runStateLevel(true));
        for (int s = 0; s < AxisCount; ++s) {
            if (Axes[s].kind == AxisKind::Servo) holdServo(static_cast<Axis>(s));
        }
        for (int m = 0; m < AxisCount; ++m) {
            const auto axis = static_cast<Axis>(m);
            if (Axes[m].kind == AxisKind::Servo) {
                if (!servo(axis)) return false;
            } else if (!motor(axis)) {
                return false;
            }
        }
        hw::writePin(rig().runStatePin, runStateLevel(false));
        return true;
    }

    // The third step: the rig the answers give, and its writing.
    int result(const RigFileOnDisk& disk) {
        std::printf("\nStep 3 of 3: the rig file.\n");
        Rig meant = old_;
        assign(meant);
        const std::vector<RigSettingChange> changes = changesOf(meant);
        for (const std::string& f : faults_)
            std::fprintf(stderr, "%s: FAULT: %s\n", Program, f.c_str());
        std::fflush(stderr);
        const int done = faults_.empty() ? ExitDone : ExitFaults;
        if (changes.empty()) {
            std::printf(motorsSkipped_ ? "nothing to write: the motors were not buzzed\n"
                                       : "the rig file already describes this wiring: nothing "
                                         "to write\n");
            return done;
        }
        std::printf("changes to %s:\n", RigFileName);
        for (const RigSettingChange& c : changes) {
            std::printf("  [%s] %s = %s\n", c.section.c_str(), c.key.c_str(), c.value.c_str());
        }
        std::string text;
        std::string why;
        if (!newText(disk, changes, meant, text, why)) {
            std::fprintf(stderr, "%s: %s: nothing was written\n", Program, why.c_str());
            return ExitCannot;
        }
        std::string a;
        const std::string question =
            std::string("Write these changes into ") + RigFileName +
            (disk.present ? " (the file now is kept beside it, named by the time)?" : "?");
        if (!asker_.ask(question, {"yes", "no"}, a)) return ExitNotWritten;
        if (a != "yes") {
            std::printf("nothing written\n");
            return ExitNotWritten;
        }
        std::string oldName;
        if (!replaceRigFile(".", disk, text, "the walk", oldName, why)) {
            std::fprintf(stderr, "%s: %s\n", Program, why.c_str());
            return ExitCannot;
        }
        std::printf("%s written%s\n", RigFileName,
                    disk.present ? ("; the old one kept as " + oldName).c_str() : "");
        std::printf(
            "restart the controller to run with it, and home it: the buzzes left every "
            "motor where it was, but a motor that slipped is not seen\n");
        return done;
    }

    Ended ended() const { return asker_.ended(); }

  private:
    // Buzzes a winch or tilt output and asks which motor moved which way.
    bool motor(Axis axis) {
        const AxisRow& row = Axes[axis];
        const bool winch = row.kind == AxisKind::Winch;
        const double steps =
            winch ? BuzzCable_mm * rig().stepsPerMm : BuzzTilt_deg * rig().tiltStepsPerDegree;
        const std::int64_t n = std::max<std::int64_t>(1, std::llround(steps));
        std::vector<std::string> choices;
        if (winch) {
            for (int c = 1; c <= 3; ++c) {
                choices.push_back(std::to_string(c) + " longer");
                choices.push_back(std::to_string(c) + " shorter");
            }
        } else {
            for (const AxisRow& t : Axes) {
                if (t.kind != AxisKind::Tilt) continue;
                const char* toward = t.tiltFollows == TiltFollows::Y ? "Y" : "X";
                choices.push_back(std::string(t.name) + " +" + toward);
                choices.push_back(std::string(t.name) + " -" + toward);
            }
        }
        choices.push_back("none");
        choices.push_back("again");
        const std::string output = winch ? "winch output " + std::to_string(row.index + 1) +
                                               " (DIR " + gpioText(row.pins[0]) + ", STEP " +
                                               gpioText(row.pins[1]) + ")"
                                         : std::string("tilt output ") + row.name + " (coils " +
                                               gpioText(row.pins[0]) + " ...)";
        for (;;) {
            std::printf("buzzing %s: %lld steps %s and back, twice\n", output.c_str(),
                        static_cast<long long>(n), winch ? "paying out cable" : "forward");
            std::fflush(stdout);
            if (!buzz(axis, n)) return false;
            std::string a;
            const std::string question =
                winch ? "Which cable moved, and which way did it go first?"
                      : "Which tilt motor moved, and which way did the platform tilt first "
                        "(+Y: to face +Y)?";
            if (!asker_.ask(question, choices, a)) return false;
            if (a == "again") continue;
            Moved moved;
            if (a == "none") {
                moved.motor = -1;
                faults_.push_back(output +
                                  " moved nothing: check the driver, the motor's wires "
                                  "and the supply");
            } else {
                const std::size_t space = a.find(' ');
                const std::string which = a.substr(0, space);
                const std::string way = a.substr(space + 1);
                if (winch) {
                    moved.motor = std::stoi(which) - 1;
                    moved.reversed = way == "shorter";
                } else {
                    int t = 0;
                    for (const AxisRow& r : Axes) {
                        if (r.kind != AxisKind::Tilt) continue;
                        if (lowerWords(r.name) == which) moved.motor = t;
                        ++t;
                    }
                    moved.reversed = way[0] == '-';
                }
            }
            if (winch) {
                winches_[slot(axis)] = moved;
            } else {
                tilts_[slot(axis)] = moved;
            }
            return true;
        }
    }

    // The axis's place among its kind (winch 0..2, tilt 0..1, servo 0..2).
    static std::size_t slot(Axis axis) {
        std::size_t k = 0;
        for (int a = 0; a < axis; ++a) k += Axes[a].kind == Axes[axis].kind ? 1 : 0;
        return k;
    }

    bool buzz(Axis axis, std::int64_t n) {
        const AxisRow& row = Axes[axis];
        for (int twice = 0; twice < 2; ++twice) {
            for (const int dir : {+1, -1}) {
                std::int64_t done = 0;
                if (stepRepeatedly(axis, dir, n, row.jogPause_us, row.jogExtraPause_us, done) ==
                        Outcome::Stopped ||
                    stopped()) {
                    return false;
                }
                hw::pause_us(BuzzRest_us);
            }
        }
        return !stopped();
    }

    // Sweeps a servo to its limits and back to its start; asks which servo
    // moved and whether the limits hold.
    bool servo(Axis axis) {
        const std::size_t k = slot(axis);
        const std::string output = std::string("servo output ") + Axes[axis].name + " (" +
                                   lineText(Axes[axis].servoLine) + ")";
        std::vector<std::string> which;
        for (const AxisRow& s : Axes) {
            if (s.kind == AxisKind::Servo) which.push_back(std::to_string(3 + s.index));
        }
        which.push_back("none");
        which.push_back("again");
        for (;;) {
            std::printf("sweeping %s: to %d degrees, to %d, back to %d\n", output.c_str(),
                        rig().servoMin_deg, rig().servoMax_deg, StartAngle_deg);
            std::fflush(stdout);
            if (!sweep(axis)) return false;
            std::string a;
            if (!asker_.ask("Which servo moved?", which, a)) return false;
            if (a == "again") continue;
            if (a == "none") {
                servos_[k].motor = -1;
                faults_.push_back(output +
                                  " moved no servo: check its signal wire, its ground "
                                  "and its supply");
                return true;
            }
            servos_[k].motor = std::stoi(a) - 3;
            break;
        }
        for (;;) {
            std::string a;
            const std::string question = "Servo " + std::to_string(3 + servos_[k].motor) +
                                         " swept from " + std::to_string(rig().servoMin_deg) +
                                         " to " + std::to_string(rig().servoMax_deg) +
                                         " degrees: keep these limits (they bind every servo)?";
            if (!asker_.ask(question, {"accept", "min N", "max N", "again"}, a)) return false;
            if (a == "accept") return true;
            if (a != "again") {
                const int value = std::atoi(a.c_str() + 4);
                Rig r = rig();
                int& bound = a[1] == 'i' ? r.servoMin_deg : r.servoMax_deg;
                bound = value;
                if (value > 180 || r.servoMin_deg >= r.servoMax_deg) {
                    std::printf(
                        "  %d: give a limit from 0 to 180 degrees, the minimum below the "
                        "maximum\n",
                        value);
                    continue;
                }
                // No stepping loop runs and this program has no other
                // thread: the rig may change between two sweeps.
                installRig(r);
            }
            std::printf("sweeping %s: to %d degrees, to %d, back to %d\n", output.c_str(),
                        rig().servoMin_deg, rig().servoMax_deg, StartAngle_deg);
            std::fflush(stdout);
            if (!sweep(axis)) return false;
        }
    }

    bool sweep(Axis axis) {
        const AxisRow& row = Axes[axis];
        const auto to = [&](std::int32_t target) {
            const std::int32_t from = *row.angle;
            std::int64_t done = 0;
            if (from == target) return true;
            return stepRepeatedly(axis, target > from ? +1 : -1, std::abs(target - from), 0,
                                  SweepDegreePause_us, done) == Outcome::Done &&
                   !stopped();
        };
        return to(rig().servoMin_deg) && to(rig().servoMax_deg) &&
               to(std::clamp(StartAngle_deg, rig().servoMin_deg, rig().servoMax_deg));
    }

    // Which motor each output drives, when every one of its kind was named
    // once: false (with the fault) otherwise.
    template <std::size_t N>
    bool permutation(const Moved (&moved)[N], const char* kind, const char* const (&names)[N]) {
        bool named[N] = {};
        for (std::size_t k = 0; k < N; ++k) {
            if (moved[k].motor == -2) return false;  // not asked: nothing to assign
            if (moved[k].motor < 0) return false;    // a fault already said
            if (named[moved[k].motor]) {
                faults_.push_back(std::string(names[moved[k].motor]) + " was named for two " +
                                  kind + " outputs: the " + kind +
                                  " settings stay as they are; walk again");
                return false;
            }
            named[moved[k].motor] = true;
        }
        return true;
    }

    void assign(Rig& r) {
        static const char* const winchNames[3] = {"cable 1", "cable 2", "cable 3"};
        static const char* const tiltNames[2] = {"P1", "P2"};
        static const char* const servoNames[3] = {"servo 3", "servo 4", "servo 5"};
        if (permutation(winches_, "winch", winchNames)) {
            for (std::size_t k = 0; k < 3; ++k) {
                const auto j = static_cast<std::size_t>(winches_[k].motor);
                r.winchDirPins[j] = old_.winchDirPins[k];
                r.winchStepPins[j] = old_.winchStepPins[k];
                r.winchInvert[j] = old_.winchInvert[k] != winches_[k].reversed;
            }
        }
        if (permutation(tilts_, "tilt", tiltNames)) {
            for (std::size_t k = 0; k < 2; ++k) {
                const auto j = static_cast<std::size_t>(tilts_[k].motor);
                r.coilPins[j] = old_.coilPins[k];
                r.tiltInvert[j] = old_.tiltInvert[k] != tilts_[k].reversed;
            }
        }
        if (permutation(servos_, "servo", servoNames)) {
            for (std::size_t k = 0; k < 3; ++k) {
                r.servoLines[static_cast<std::size_t>(servos_[k].motor)] = old_.servoLines[k];
            }
        }
        r.servoMin_deg = rig().servoMin_deg;
        r.servoMax_deg = rig().servoMax_deg;
    }

    std::vector<RigSettingChange> changesOf(const Rig& r) const {
        std::vector<RigSettingChange> c;
        const auto bcm = [](const auto& pins) {
            std::vector<int> out;
            for (const int p : pins) out.push_back(pinmap::bcmOfWiringPi(p));
            return out;
        };
        if (r.winchInvert != old_.winchInvert) {
            const bool v[3] = {r.winchInvert[0], r.winchInvert[1], r.winchInvert[2]};
            c.push_back({"winch", "invert", flags(v, 3)});
        }
        if (r.winchDirPins != old_.winchDirPins) {
            c.push_back({"winch", "dir_pins_bcm", numbers(bcm(r.winchDirPins).data(), 3)});
        }
        if (r.winchStepPins != old_.winchStepPins) {
            c.push_back({"winch", "step_pins_bcm", numbers(bcm(r.winchStepPins).data(), 3)});
        }
        if (r.tiltInvert != old_.tiltInvert) {
            const bool v[2] = {r.tiltInvert[0], r.tiltInvert[1]};
            c.push_back({"tilt", "invert", flags(v, 2)});
        }
        if (r.coilPins != old_.coilPins) {
            std::vector<int> coils;
            for (const auto& m : r.coilPins) {
                for (const int p : m) coils.push_back(pinmap::bcmOfWiringPi(p));
            }
            c.push_back({"tilt", "coil_pins_bcm", numbers(coils.data(), coils.size())});
        }
        if (r.servoLines != old_.servoLines) {
            c.push_back({"servos", "lines_bcm", numbers(r.servoLines.data(), 3)});
        }
        if (r.servoMin_deg != old_.servoMin_deg) {
            c.push_back({"servos", "min_deg", std::to_string(r.servoMin_deg)});
        }
        if (r.servoMax_deg != old_.servoMax_deg) {
            c.push_back({"servos", "max_deg", std::to_string(r.servoMax_deg)});
        }
        return c;
    }

    // The user's file with the changes made in place; read back, it must be
    // exactly the rig meant.
    static bool newText(const RigFileOnDisk& disk, const std::vector<RigSettingChange>& changes,
                        const Rig& meant, std::string& text, std::string& why) {
        if (!editRigSettings(disk.text, changes, text, why)) return false;
        Rig back;
        const RigFileResult r = checkRigText(text, RigFileName, back);
        if (r.status != RigFileStatus::Loaded) {
            why = "the rig file would be refused with these changes:\n" + r.errors +
                  "the walk cannot write them: swap the motors' wires at the drivers instead (or "
                  "move that output to another GPIO) and walk again";
            return false;
        }
        if (rigSettingsHash(back) != rigSettingsHash(meant)) {
            why = "the edited rig file does not read back as the rig the answers give";
            return false;
        }
        return true;
    }

    std::uint32_t hold_s_;
    const Rig old_;
    Asker asker_;
    Moved winches_[3];
    Moved tilts_[2];
    Moved servos_[3];
    std::vector<std::string> faults_;
    bool motorsSkipped_ = false;
};

// ---- Start ---------------------------------------------------------------------------

// The working directory's lock, the controller's (flock on the directory),
// held to the end: a controller started meanwhile is refused. false (said)
// when a controller holds it or it cannot be taken: the walk would then
// drive outputs a controller may drive too.
bool lockDirectory() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open the working directory: %s: nothing driven\n", Program,
                     std::strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held while fd stays open
    const int error = errno;
    struct stat st {};
    const long holder =
        error == EWOULDBLOCK && fstat(fd, &st) == 0 ? flockHolder(st.st_dev, st.st_ino) : -1;
    close(fd);
    if (error != EWOULDBLOCK) {
        std::fprintf(stderr,
                     "%s: cannot lock the working directory (%s): a controller started here "
                     "meanwhile would not be kept out: nothing driven\n",
                     Program, std::strerror(error));
    } else if (holder > 0) {
        std::fprintf(stderr,
                     "%s: a controller (process %ld) serves this directory: stop it first (the "
                     "walk drives the outputs itself): nothing driven\n",
                     Program, holder);
    } else {
        std::fprintf(stderr,
                     "%s: a controller serves this directory: stop it first (the walk drives the "
                     "outputs itself): nothing driven\n",
                     Program);
    }
    return false;
}

// The rig file's text as loadRig read it: the walk edits that text.
bool readDisk(RigFileOnDisk& disk) {
    OpenFailure failure = OpenFailure::None;
    const int fd = openRegularFile(RigFileName, O_RDONLY, disk.st, failure);
    if (fd < 0) {
        if (failure == OpenFailure::Failed && errno == ENOENT &&
            rigInEffectFile().status == RigFileStatus::Absent) {
            return true;
        }
        std::fprintf(stderr, "%s: %s: cannot read it again: %s\n", Program, RigFileName,
                     std::strerror(errno));
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        disk.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    disk.present = true;
    if (rigHash(disk.text) != rigInEffectFile().hash) {
        std::fprintf(stderr, "%s: %s changed while it was read: nothing driven (run it again)\n",
                     Program, RigFileName);
        return false;
    }
    return true;
}

const char* const Usage =
    "Usage: %s [-C DIR] [--hold-s S]\n"
    "The commissioning walk of a rig just wired (docs/commissioning.md): every\n"
    "output in turn with the motors' supply off, every motor buzzed and every\n"
    "servo swept with it on, and the rig file the answers give, written beside\n"
    "the old one after a last yes. Questions on standard output (\"? ... [a/b]\"),\n"
    "answers on standard input. Refused while a controller serves the directory.\n"
    "  -C DIR       the controller's working directory (default: this one)\n"
    "  --hold-s S   each output's hold before its question, seconds (default 3)\n"
    "Exit status 0: written, or nothing to change; 1: refused or failed, nothing\n"
    "changed; 2: usage; 3: ended without writing; 4: faults found (said).\n";

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    enum { OptHold = 1000, OptVersion };
    const option longOptions[] = {
        {"hold-s", required_argument, nullptr, OptHold},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::string directory = ".";
    std::uint32_t hold_s = DefaultHold_s;
    opterr = 0;
    for (;;) {
        const int opt = getopt_long(argc, argv, ":C:h", longOptions, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 'C':
                directory = optarg;
                break;
            case OptHold: {
                char* end = nullptr;
                const unsigned long v = std::strtoul(optarg, &end, 10);
                if (end == optarg || *end != '\0' || v > 600 || optarg[0] == '-') {
                    return commandline::usageError(
                        name, std::string("--hold-s '") + optarg + "': give 0 to 600 seconds");
                }
                hold_s = static_cast<std::uint32_t>(v);
                break;
            }
            case 'h':
                std::printf(Usage, name);
                return ExitDone;
            case OptVersion:
                return commandline::printVersion(name);
            default:
                return commandline::optionError(name, opt, argv[optind - 1]);
        }
    }
    if (optind < argc) {
        return commandline::usageError(name, std::string("unexpected argument ") + argv[optind]);
    }
    if (chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot enter %s: %s\n", Program, directory.c_str(),
                     std::strerror(errno));
        return ExitCannot;
    }
    if (!lockDirectory()) return ExitCannot;
    if (!loadRig(Program)) {
        std::fprintf(stderr, "%s: the rig file is refused: nothing driven\n", Program);
        return ExitCannot;
    }
    RigFileOnDisk disk;
    if (!readDisk(disk)) return ExitCannot;
    // Recorded before the first pin, as the controller records it: after a
    // crash of the walk the safe-output program knows what was driven.
    if (!writeOutputsRecord(outputsOfThisRig(hw::backendName()))) {
        std::fprintf(stderr, "%s: cannot record the outputs in %s: %s: nothing driven\n", Program,
                     OutputsRecordFileName, std::strerror(errno));
        return ExitCannot;
    }
    const PinList outputs = outputPins();
    if (!hw::setUpPins(outputs.pins, outputs.count)) {
        std::fprintf(stderr, "%s: %s\n", Program, hw::pinSetUpFailure().output);
        return ExitCannot;
    }
    const LineList servos = servoLines();
    if (!hw::setUpServos(servos.lines, servos.count)) {
        std::fprintf(stderr, "%s: %s\n", Program, hw::servoSetUpFailure().output);
        hw::release();
        return ExitCannot;
    }
    hw::hookStop(onInterrupt);
    hw::hookImmediateStop();
    for (std::size_t i = 0; i < outputs.count; ++i) hw::makeOutput(outputs.pins[i]);
    allOff();
    std::printf("%s: the commissioning walk of %s (%s)\n", Program,
                disk.present ? RigFileName : "the default rig (no rig file)", hw::backendName());
    Walk walk(hold_s);
    int status = ExitNotWritten;
    if (walk.outputs() && walk.motors()) {
        allOff();
        status = walk.result(disk);
    }
    allOff();
    hw::release();
    // A stop while a motor stepped ends the walk between two questions.
    const Ended ended = walk.ended() == Ended::No && stopped() ? Ended::Stopped : walk.ended();
    switch (ended) {
        case Ended::No:
            break;
        case Ended::Quit:
            std::printf("quit: every output off, nothing written\n");
            break;
        case Ended::NoMoreAnswers:
            std::fprintf(stderr, "%s: the answers ended: every output off, nothing written\n",
                         Program);
            break;
        case Ended::Stopped:
            std::fprintf(stderr, "%s: stopped: every output off, nothing written\n", Program);
            break;
    }
    return status;
}
