// The controller's memory across runs: CablerigState.txt in its working
// directory (docs/protocol.md, "The state file", is its normative
// description). It holds the machine's exact last position (cable lengths,
// tilt positions and coil phases, servo angles, commanded X, Y, Z), whether
// that position was confirmed, the command file under way, if any, with its
// identity, and what tells the next start how far to trust it: the rig it
// was written under (rigSettingsHash), the kernel's boot it was written in,
// and whether the run that wrote it ended in order.
//
// Each version is written whole to a temporary name and renamed over the
// last one, so a kill or a crash of the controller leaves the one before or
// the new one, whole: a rename is in the page cache at once, and the page
// cache outlives the process. Only a power cut or a reset loses what was not
// flushed yet, and those change the boot: a state of another boot whose run
// did not end in order is trusted for nothing (previous_run.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/identity.h"
#include "common/config.h"

// The kernel's boot id as text (36 characters and the terminating NUL).
constexpr std::size_t BootIdBytes = 37;

struct SavedState {
    int format;  // as read: 1 (no boot, rig nor end) or 2
    long pid;
    char boot[BootIdBytes];  // the boot it was written in; "" when not known
    bool hasRig;             // format 1 names no rig
    std::uint64_t rig;       // rigSettingsHash of the rig in effect
    bool ended;              // the run's last word: it ended in order (its outputs off)
    double cables[3];        // steps, whole
    double tilt[2];          // tilt-motor steps, whole
    std::int32_t phases[2];  // 0..3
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

// The longest state file: the fixed lines with their largest numbers and
// the line's bytes in hex (bytes).
constexpr std::size_t SavedStateMax_bytes = 2048;

// The kernel's boot id (/proc/sys/kernel/random/boot_id) into out; "" when
// it cannot be read. Read once; the same for the whole run.
const char* currentBootId();

// The state as the file holds it (format 2), into out; its length, or 0
// when it does not fit.
std::size_t formatSavedState(const SavedState& state, char* out, std::size_t size);

// How a write reaches the disk. Plain: renamed into place, in the page cache
// (a kill or crash of the controller cannot lose it; a power cut can, until
// the kernel or flushSavedState writes it out). Flushed: the data flushed
// before the rename and the directory after it (fdatasync, fsync), so that
// it also outlives a power cut: milliseconds on an SD card.
enum class StateFlush { Plain, Flushed };

// Writes text (formatSavedState's) as the state file. false, with errno,
// when it could not be written; the caller reports it.
bool writeSavedStateText(const char* text, std::size_t length, StateFlush flush);

// Flushes the state file in place and the directory that holds its name,
// for the plain writes before it. false, with errno, when that failed.
bool flushSavedState();

enum class SavedRead {
    Read,
    Missing,
    // Cannot be read exactly (not a regular file, too large, not in a format
    // this build knows, a value out of its range) or could have been written
    // by another user than the controller's: why says which.
    Unreadable,
};
// Reads the state a previous run left; Unreadable says why in why (at least
// 128 bytes).
SavedRead readSavedState(SavedState& state, char* why, std::size_t whyBytes);
