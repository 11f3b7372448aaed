/*
 * Holds the last value and a version for each channel, and wakes waiting threads when something
 * changes. publish, poke and stop change the state under the mutex and notify after releasing it;
 * wait compares the counters with the caller's Seen and brings that up to date. Values replaced
 * between two waits are not delivered.
 */
#include "web/hub.h"

#include <chrono>

namespace pendant {

void Hub::publish(Channel c, const std::string& value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_[c] == value) return;
        values_[c] = value;
        ++versions_[c];
    }
    changed_.notify_all();
}

void Hub::poke() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pokes_;
    }
    changed_.notify_all();
}

std::string Hub::value(Channel c) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_[c];
}

void Hub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool Hub::wait(Seen& seen, std::array<std::string, ChannelCount>& changed, bool& poked) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto newer = [&] {
        if (stopping_ || pokes_ != seen.pokes) return true;
        for (std::size_t c = 0; c < ChannelCount; ++c) {
            if (versions_[c] != seen.versions[c]) return true;
        }
        return false;
    };
    // On a timeout with nothing new, wait still returns true, with each string empty and poked
    // false.
    changed_.wait_for(lock, std::chrono::seconds(KeepAlive_s), newer);
    // Returns before seen or changed is touched.
    if (stopping_) return false;
    for (std::size_t c = 0; c < ChannelCount; ++c) {
        changed[c].clear();
        if (versions_[c] != seen.versions[c]) {
            changed[c] = values_[c];
            seen.versions[c] = versions_[c];
        }
    }
    poked = pokes_ != seen.pokes;
    seen.pokes = pokes_;
    return true;
}

}  // namespace pendant
