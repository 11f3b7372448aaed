#include "web/commission.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/posix_io.h"
#include "web/subprocess.h"

namespace pendant {

bool questionOf(const std::string& line, std::string& text, std::vector<std::string>& choices) {
    if (line.compare(0, 2, "? ") != 0 || line.size() < 4 || line.back() != ']') return false;
    const std::size_t open = line.rfind(" [");
    if (open == std::string::npos || open < 2) return false;
    text = line.substr(2, open - 2);
    choices.clear();
    const std::string list = line.substr(open + 2, line.size() - open - 3);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = list.find('/', start);
        choices.push_back(list.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

Commissioning::Commissioning(std::function<void(const std::string&)> published)
    : published_(std::move(published)) {
    publish();
}

Commissioning::~Commissioning() {
    stop();
    if (reader_.joinable()) reader_.join();
}

bool Commissioning::start(const std::string& program, const std::string& directory,
                          std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stateName_ == "running") {
        why = "a commissioning walk is under way: answer it or stop it first";
        return false;
    }
    if (reader_.joinable()) reader_.join();  // the last walk's, ended
    const Child child = spawnProgram({program, "-C", directory}, {}, "", why, true);
    if (child.pid < 0) return false;
    pid_ = child.pid;
    input_ = child.input;
    lines_.clear();
    question_.clear();
    exit_ = -1;
    stateName_ = "running";
    reader_ = std::thread([this, output = child.output, pid = child.pid] { read(output, pid); });
    published_(dumped(stateLocked()));
    return true;
}

bool Commissioning::answer(const std::string& text, std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stateName_ != "running" || question_.empty()) {
        why = "the commissioning walk asks nothing now";
        return false;
    }
    if (text.size() > CommissionAnswerMax_bytes ||
        text.find_first_of("\r\n") != std::string::npos) {
        why = "an answer is one short line";
        return false;
    }
    const std::string line = text + "\n";
    if (!writeAll(input_, line.data(), line.size())) {
        why = std::string("the walk takes no answer: ") + std::strerror(errno);
        return false;
    }
    lines_.push_back("> " + text);
    question_.clear();
    published_(dumped(stateLocked()));
    return true;
}

bool Commissioning::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stateName_ != "running" || pid_ < 0) return false;
    kill(pid_, SIGTERM);
    return true;
}

Json Commissioning::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateLocked();
}

Json Commissioning::stateLocked() const {
    Json question = nullptr;
    std::string text;
    std::vector<std::string> choices;
    if (questionOf(question_, text, choices)) question = Json{{"text", text}, {"choices", choices}};
    return Json{{"state", stateName_},
                {"lines", lines_},
                {"question", question},
                {"exit", exit_ >= 0 ? Json(exit_) : Json(nullptr)}};
}

void Commissioning::publish() {
    published_(dumped(state()));
}

void Commissioning::read(int output, pid_t pid) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            lines_.push_back(line);
            if (lines_.size() > CommissionLinesMax) lines_.erase(lines_.begin());
            if (line.compare(0, 2, "? ") == 0) question_ = line;
        }
        published_(dumped(stateLocked()));
    }
    close(output);
    const int status = waitProgram(pid, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    close(input_);
    input_ = -1;
    pid_ = -1;
    question_.clear();
    exit_ = status;
    stateName_ = "ended";
    published_(dumped(stateLocked()));
}

}  // namespace pendant
