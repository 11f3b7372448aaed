// The controller's memory across runs: CablerigState.txt in its working
// directory (docs/protocol.md, "The state file", is its normative
// description). It holds the machine's exact last position (cable lengths,
// tilt positions and coil phases, servo angles, commanded X, Y, Z), whether
// that position was confirmed, and the command file under way, if any, with
// its identity. The status writer saves it at each of its moments on the
// main thread (never in the timed phase), written whole to a temporary name
// and renamed over the last one, so a crash leaves the one before or the new
// one, whole (writeSavedState says what a power cut leaves).
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/identity.h"
#include "common/config.h"

struct SavedState {
    long pid;
    double cables[3];  // steps
    double tilt[2];    // tilt-motor steps
    std::int32_t phases[2];
    std::int32_t servos[3];  // degrees
    std::int32_t commanded[3];
    bool confirmed;  // the position was homed or confirmed, not assumed
    // The command file under way when this was written (none between
    // commands), its line's first bytes and length, and for a replay the
    // record reached.
    bool underWay;
    bool moving;  // a move or jog was stepping: the position is past what was saved
    FileIdentity file;
    char line[StatusLineBytes];  // the first lineBytes bytes, at most StatusLineBytes
    std::size_t lineBytes;
    int replayRecord;  // 0: no replay under way
    int replayRecords;
};

// Writes state (main thread only). durable: flushed to the disk before the
// rename, so that it survives a power cut (a few ms on an SD card: once per
// command). Other writes survive a crash or a kill, and after a power cut
// the name may hold an earlier version; so the durable write is the one that
// says least: a command taken, which may move (moving set), and a later
// write lost to a power cut can only leave the next start more careful.
// false, with errno, when it could not be written; the caller reports it.
bool writeSavedState(const SavedState& state, bool durable);

enum class SavedRead { Read, Missing, Malformed };
// Reads the state a previous run left; Malformed says why in why (at least
// 128 bytes).
SavedRead readSavedState(SavedState& state, char* why, std::size_t whyBytes);
