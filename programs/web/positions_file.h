// The positions file as the pendant shows and edits it: its records as the
// controller's REPLAY reads them (sender::PositionsScanner), with where each
// record's dwell stands in the file, and the one edit the page offers, a
// record's dwell, made so that nothing else of the file changes and no
// reader ever sees half of it (docs/pendant.md, "Teach and replay").
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "send_client.h"

namespace pendant {

// Longest dwell the page may set (s): a day. The file allows any 32-bit
// value; the page keeps to what a person means to type.
constexpr std::int32_t DwellMax_s = 86400;
// Largest positions file the pendant reads (bytes); a taught sequence is a
// few kilobytes.
constexpr std::size_t PositionsFileMax = 16u * 1024 * 1024;

// A record with where its dwell's token stands (the sender's reader).
using StoredRecord = sender::StoredRecord;

struct PositionsScan {
    std::vector<StoredRecord> records;
    int incompleteFields = 0;  // fields of a last record REPLAY does not run
};

PositionsScan scanPositions(const std::string& bytes);

// bytes with the dwell of record index (from 0) set to seconds: only the
// dwell's token is replaced, and the blanks just before it give or take
// what the new number needs, so a STORE line keeps its columns. Every other
// byte (comments, other records, line ends) stays as it was.
std::string withDwell(const std::string& bytes, const StoredRecord& record, std::int32_t seconds);

// A version of the file as the list shows it, which an edit names so that
// it never changes a file the person has not seen: device, inode, size and
// modification time, as one string.
std::string fileVersion(const struct stat& st);

struct PositionsRead {
    bool exists = false;
    std::string bytes;
    std::string version;  // "" when there is no file
    std::string error;    // why it cannot be read ("" when it can, or is absent)
};

// Reads directory's positions file: a regular file, never through a link,
// at most PositionsFileMax bytes.
PositionsRead readPositionsFile(const std::string& directory);

struct DwellEdit {
    bool ok = false;
    int status = 0;  // for the page: 200, 404 no such record, 409 conflict, 500
    std::string error;
};

// Sets the dwell of record index of directory's positions file, if the file
// is still the version the person saw and `blocker` returns "" (the
// controller is idle and nothing waits to be run) both before and at the
// moment of the change. The new version is written to a temporary file in
// the same directory and exchanged with the old one in one rename, so a
// reader (a replay, the controller's STORE) opens either the old file or the
// new one, whole; the old one is never written to. No write is lost to the
// version taken away: the edit holds the flock STORE appends under, from the
// read to the exchange (409 at once when another program holds it, never a
// wait), and is refused (409)
// while another process has the file open for writing, where a read lease
// can tell (this user's file).
DwellEdit setDwell(const std::string& directory, std::size_t index, std::int32_t seconds,
                   const std::string& version, const std::function<std::string()>& blocker);

}  // namespace pendant
