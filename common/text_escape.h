// Bytes made fit for where they are read: each byte as it is, or as a
// backslash escape where the reader cannot take it as it is. The controller's
// status file writes its strings so (allocating nothing), the sender shows a
// command so on a terminal, and the pendant its console lines on a page.
#pragma once

#include <cstddef>
#include <string>

// Where the bytes go. All three escape a carriage return as \r and the other
// bytes below 0x20 and 0x7f, so that no byte moves a cursor or ends a line;
// they differ where their readers do:
//   Json      the inside of a JSON string: " and \ escaped, \n and \t named,
//             control bytes and every byte from 0x7f up as \u00XX (the bytes
//             read as Latin-1, so any bytes give valid UTF-8)
//   Terminal  a command as typed, on a terminal: \n named, control bytes and
//             0x7f as \xNN (a tab too: it is a byte of the command, not
//             room), bytes from 0x80 as they are, for the terminal's own
//             encoding
//   Page      a line of the controller's output, on a web page (which takes
//             only UTF-8): a tab as it is, control bytes and 0x7f as \xNN (a
//             line feed too; a line never holds its own end), bytes from 0x80
//             as the Latin-1 character in UTF-8
enum class EscapeStyle { Json, Terminal, Page };

// The text for one byte: 1 to 6 bytes ("\u00ff"), NUL-terminated.
struct EscapedByte {
    char text[7];
    std::size_t length;
};

EscapedByte escapeByte(unsigned char c, EscapeStyle style);

// Each byte of bytes as escapeByte gives it.
std::string escapedBytes(const std::string& bytes, EscapeStyle style);
