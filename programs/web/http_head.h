// What the gate (gate.h) takes from a client before any of it reaches the
// HTTP server: the request's head, found within its limits, and its body
// within the body's limit whatever its framing, a chunked body decoded as it
// arrives. Pure functions of the bytes received, so every limit is tested
// without a socket (tests/tools/web_head_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pendant {

// Bytes of a request line, with its CRLF: the server's own limit
// (CPPHTTPLIB_REQUEST_URI_MAX_LENGTH of httplib 0.11), answered 414.
constexpr std::size_t RequestLineMax = 8192;
// Bytes of one header line, with its CRLF (CPPHTTPLIB_HEADER_MAX_LENGTH),
// answered 400 as the server answers it.
constexpr std::size_t HeaderLineMax = 8192;
// Bytes of the whole head: a browser's is about 1 KiB; this bounds what a
// connection holds before its request is complete (431 beyond).
constexpr std::size_t HeadMax = 16384;
// Bytes of a request body, decoded: every request of the page is a small
// JSON object (413 beyond).
constexpr std::size_t RequestBodyMax = 4096;
// Bytes of one chunk-size line (size and extensions, with CRLF), and of a
// chunked body's trailer section: neither is used, both are bounded.
constexpr std::size_t ChunkLineMax = 1024;
constexpr std::size_t TrailerMax = 8192;

// The header the gate gives every request it forwards: the client's
// address. Any copy the client sent is removed first, so a handler may
// trust it (the server sees only the gate's local socket).
constexpr const char* ClientHeader = "X-Cablerig-Client";

// The routes that act on the controller at once: the immediate stop, hold,
// resume, abort (POST alone). The gate hands them to a server of their own
// with workers of their own, so that they never wait behind other requests,
// whatever those wait for (a lock another program holds, a slow command).
constexpr const char* ControlRoutes[] = {"/api/stop", "/api/hold", "/api/resume", "/api/abort"};

// A request line ("POST /api/stop HTTP/1.1\r\n") names a control route:
// POST, and the target's path (without its query) exactly one of
// ControlRoutes. A path the server would read otherwise (percent-encoded)
// goes the plain way, where it finds no such route.
bool controlRoute(std::string_view requestLine);

// How far the head has been looked at: call again with the same bytes and
// more after them.
struct HeadScan {
    std::size_t lineStart = 0;  // where the line under way begins
    bool requestLine = true;    // it is the first line
};

// The head is complete (end: its bytes, the blank line included), needs
// more bytes, or is refused (status and why: 414, 400, 431).
struct HeadFound {
    enum State { More, Complete, Refused } state = More;
    std::size_t end = 0;
    int status = 0;
    std::string error;
};

// Looks for the end of the head in bytes: the first line after the request
// line that is a bare CRLF (as the server reads it: a line ended by LF alone
// is no header, and no end).
HeadFound scanHead(std::string_view bytes, HeadScan& scan);

// A complete head taken apart.
struct Head {
    int status = 0;  // 0: taken; else the answer (400, 413, 415, 501) and why
    std::string error;
    enum Framing { NoBody, Length, Chunked } framing = NoBody;
    std::uint64_t length = 0;     // of a Length body
    bool expectContinue = false;  // the client waits for 100 Continue
    bool control = false;         // a control route (controlRoute)
    // The request line and every header line kept, each with its CRLF: all
    // but those that say how the body is framed or the connection kept
    // (Content-Length, Transfer-Encoding, Content-Encoding, Connection,
    // Keep-Alive, Expect), lines ended by LF alone, and ClientHeader.
    std::string kept;
};

// head: the bytes scanHead found complete.
Head parseHead(std::string_view head);

// The head the server gets: what was kept, the body's length (always given,
// so the server never reads to the end of the connection), one request per
// connection, and the client's address.
std::string forwardedHead(const Head& head, std::size_t bodyLength, const std::string& client);

// A chunked body, decoded as its bytes arrive.
class ChunkedBody {
  public:
    enum State { More, Done, TooLarge, Malformed };
    explicit ChunkedBody(std::size_t limit) : limit_(limit) {}

    // Decodes data onto body. used: how many bytes of data were the body's
    // (after Done, the rest is not). TooLarge as soon as a chunk's size, or
    // the data, would take body past the limit; nothing past it is kept.
    State feed(std::string_view data, std::string& body, std::size_t& used);
    const std::string& error() const { return error_; }

  private:
    State malformed(const char* why);

    enum Phase {
        Size,         // the chunk's size in hex
        Extension,    // after the size, up to CR
        SizeLf,       // the size line's LF
        Data,         // the chunk's bytes
        DataCr,       // the CRLF after them
        DataLf,       //
        TrailerLine,  // a trailer line, or the blank line that ends the body
        TrailerLf,    // a trailer line's LF
        EndLf,        // the last LF
        Finished,     // done: feed answers Done
        Failed,       // too large or malformed: feed answers so again
    };
    std::size_t limit_;
    Phase phase_ = Size;
    std::uint64_t size_ = 0;
    std::size_t digits_ = 0;
    std::size_t lineBytes_ = 0;
    std::size_t trailerBytes_ = 0;
    State result_ = More;
    std::string error_;
};

// Why a body past RequestBodyMax is refused (413): the gate's words for
// every framing, and the server's.
std::string bodyTooLarge();

// The gate's own answer: a JSON error as every answer of the pendant is
// ({"ok": false, "error": why}), closing the connection.
std::string errorResponse(int status, const std::string& error);

}  // namespace pendant
