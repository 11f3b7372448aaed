// The pendant's live state: the last value of each channel the page follows
// (JSON text), and the wait of each open page for what is newer than what it
// has seen. The watcher, the pendant's own send and the dry run publish; the
// live streams wait.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pendant {

// A channel indexes the arrays of the hub and of a page's Seen.
enum Channel : std::size_t {
    StatusChannel,
    PositionsChannel,
    PendantChannel,
    DryRunChannel,
    CommissionChannel,
    ChannelCount
};
// The event names of the live stream, by channel.
constexpr const char* ChannelNames[ChannelCount] = {"status", "positions", "pendant", "dryrun",
                                                    "commission"};

// A live stream with nothing new sends a comment this often (s): a proxy or
// a phone's network does not drop it as idle, and a page closed or reloaded
// is noticed by the failed write within two of them, which frees its place.
constexpr int KeepAlive_s = 2;

class Hub {
  public:
    // Publishes a channel's new value; nothing happens when it is unchanged.
    void publish(Channel c, const std::string& value);
    // Wakes every wait without a new value (the console has new lines).
    void poke();
    std::string value(Channel c) const;
    // Ends every wait, now and to come.
    void stop();

    // What one page has seen.
    struct Seen {
        std::array<std::uint64_t, ChannelCount> versions{};
        std::uint64_t pokes = 0;
        std::uint64_t consoleLine = 0;
        std::string consoleNote = "\x01";  // never a real note: the first look sends it
        bool started = false;
    };
    // Waits until something is newer than seen (or KeepAlive_s, or the stop);
    // the channels that changed are filled in, with their values, the others
    // left empty. False once stopped.
    bool wait(Seen& seen, std::array<std::string, ChannelCount>& changed, bool& poked);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::string, ChannelCount> values_;
    std::array<std::uint64_t, ChannelCount> versions_{};
    std::uint64_t pokes_ = 0;
    bool stopping_ = false;
};

}  // namespace pendant
