// The controller's memory across runs: CablerigState.txt in its working
// directory (docs/protocol.md, "The state file", is its normative
// description). It holds the machine's exact last position (cable lengths,
// tilt positions and coil phases, servo angles, commanded X, Y, Z), whether
// that position was confirmed, the command file under way, if any, with its
// identity, and what tells the next start how far to trust it: the rig it
// was written under (rigSettingsHash), the kernel's boot it was written in,
// and whether the run that wrote it ended in order.
//
// The first version of a run and its last are written whole to a temporary
// name, flushed, and renamed over the file before them, so that even a power
// cut leaves the one before or the new one. The versions between are written
// over the file in place, in one write of one page (the file always has
// SavedStateFile_bytes): a kill or a crash of the controller cannot cut such
// a write in two, and what it wrote is in the page cache, which outlives the
// process; and it costs microseconds where a new file and a rename cost a
// tenth of a millisecond, and milliseconds when the disk is busy, before a
// step. Only a power cut or a reset can lose or tear what was not flushed
// yet, and those change the boot: a state of another boot whose run did not
// end in order is trusted for nothing (previous_run.h).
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
    char boot[BootIdBytes];     // the boot it was written in; "" when not known
    bool hasRig;                // format 1 names no rig
    std::uint64_t rig;          // rigSettingsHash of the rig in effect
    bool ended;                 // the run's last word: it ended in order (its outputs off)
    double cables[CableCount];  // steps, whole
    double tilt[2];             // tilt-motor steps, whole
    std::int32_t phases[2];     // 0..3
    std::int32_t servos[3];     // degrees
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
    // The motion queue's request under way (0: none) and its source line
    // (0: none given): the line "queue N L", written only while one is.
    std::uint64_t queueRequest;
    std::uint64_t queueLine;
};

// The size of every state file this build writes (bytes): the longest text
// (its numbers at their longest, a line of StatusLineBytes in hex: about 720
// bytes) and a last line "pad" with the blanks that fill it up, so that each
// version covers the one before exactly.
constexpr std::size_t SavedStateFile_bytes = 1024;
// The largest file read as a state file (bytes).
constexpr std::size_t SavedStateMax_bytes = 2048;

// The kernel's boot id (/proc/sys/kernel/random/boot_id) into out; "" when
// it cannot be read. Read once; the same for the whole run.
const char* currentBootId();

// The state as the file holds it (format 2), SavedStateFile_bytes, into out;
// its length, or 0 when it does not fit.
std::size_t formatSavedState(const SavedState& state, char* out, std::size_t size);

// How a write reaches the disk. Plain: renamed into place, in the page cache
// (a kill or crash of the controller cannot lose it; a power cut can, until
// the kernel or flushSavedState writes it out). Flushed: the data flushed
// before the rename and the directory after it (fdatasync, fsync), so that
// it also outlives a power cut: milliseconds on an SD card.
enum class StateFlush { Plain, Flushed };

// Writes text (formatSavedState's) as a new state file under the name,
// renamed over the one before. false, with errno, when it could not be
// written; the caller reports it.
bool writeSavedStateText(const char* text, std::size_t length, StateFlush flush);

// The state file the name holds, open for writes in place (after
// writeSavedStateText made it this run's); -1, with errno, when it cannot be.
int openSavedStateInPlace();

// Writes text (formatSavedState's) over the state file open on fd, in one
// write from its start. false, with errno, when it could not be written.
bool writeSavedStateInPlace(int fd, const char* text, std::size_t length);

// Flushes the state file open on fd to the disk, for the writes in place
// before it. false, with errno, when that failed.
bool flushSavedState(int fd);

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
