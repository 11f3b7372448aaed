// The rig file, cablerig.toml: the one reader of it for the controller and
// every program beside it (cablerig-send, cablerig-web, cablerig-info and
// through it the dry run), so none of them can disagree about the machine.
// docs/operation.md ("The rig file") describes every setting for the rig
// builder; common/rig.h holds what is read.
//
// The file is TOML. Every key has its unit in its name; pins are BCM GPIO
// numbers. A key not given keeps the default rig's value. Anything wrong
// (not TOML, an unknown key, a value of the wrong type or out of its range,
// two outputs on one pin, a pin the Pi reserves, anchors that hold no
// triangle above the home position, a home outside its own workspace) makes
// the whole file refused, with one line per fault naming the file, line,
// column and key, what is wrong and what would be right. A file that cannot
// be read as a regular file (a link, a directory, a FIFO, no permission) is
// refused too. A refused file installs nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/rig.h"

// Its name in the working directory.
constexpr const char* RigFileName = "cablerig.toml";

enum class RigFileStatus {
    Absent,   // no file by that name: the default rig
    Loaded,   // read and checked: the rig holds it
    Refused,  // unreadable or wrong: errors says why, the rig is untouched
};

struct RigFileResult {
    RigFileStatus status = RigFileStatus::Absent;
    // One line each, every line ending in a newline, each starting with the
    // file's name ("cablerig.toml:12:5: ...").
    std::string errors;
    // Settings that work but deserve a look (a pin the serial console or
    // SPI0 also uses): same form as errors.
    std::string warnings;
    // Loaded: the file's bytes' FNV-1a 64-bit hash, and what identifies the
    // file on disk (device, inode, modification time in ns, size).
    std::uint64_t hash = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
};

// Reads and checks the rig file at path into rig (which starts from the
// defaults given in it). Touches nothing else: no pin, no global state.
RigFileResult readRigFile(const char* path, Rig& rig);

// Checks TOML text as the file at path would be checked (name is used in
// messages only). The pure part of readRigFile.
RigFileResult checkRigText(const std::string& text, const char* name, Rig& rig);

// The rig as a complete cablerig.toml, every setting with its comment:
// reading it back gives the same rig, bit for bit.
std::string rigFileText(const Rig& rig);

// FNV-1a 64-bit hash of bytes.
std::uint64_t rigHash(const std::string& bytes);

// The hash of every setting of rig: rigHash of its rigFileText. Two rigs
// that differ in any setting differ in it; a file's comments and layout, and
// whether it spells out a default or leaves it out, do not count. The rig
// the controller runs with carries it into the status and the state file.
std::uint64_t rigSettingsHash(const Rig& rig);

// What a program does at start-up: reads path (RigFileName in the working
// directory when null), prints the errors and warnings on standard error
// prefixed with "program: ", and on success installs the rig (installRig)
// and keeps the result for rigInEffectFile(). Returns false when the file is
// refused; the caller then exits with status 1 and has touched nothing.
bool loadRig(const char* program, const char* path = nullptr);

// The file loadRig read (status Absent when there was none).
const RigFileResult& rigInEffectFile();

// rigSettingsHash of the rig in effect, taken when loadRig installed it
// (without loadRig: of the rig in effect now).
std::uint64_t rigInEffectHash();
