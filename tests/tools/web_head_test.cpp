// What the pendant's gate takes from a client before the server sees any of
// it (programs/web/http_head.h): where a request's head ends and which heads
// are refused, how its body is framed, what the server is given, and a
// chunked body decoded within the limit. Every case is fed whole and byte
// by byte: a client may send its request in any pieces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "web/http_head.h"
#include "web/json_text.h"

namespace {

using pendant::ChunkedBody;
using pendant::Head;
using pendant::HeadFound;

// The head found in bytes given at once, and given one byte after another
// (the state after the last byte, with the length at which it was reached).
struct Scanned {
    HeadFound found;
    std::size_t at = 0;  // bytes given when it stopped needing more
};

Scanned scanWhole(const std::string& bytes) {
    pendant::HeadScan scan;
    return {pendant::scanHead(bytes, scan), bytes.size()};
}

Scanned scanByteByByte(const std::string& bytes) {
    pendant::HeadScan scan;
    Scanned s;
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
        s.found = pendant::scanHead(std::string_view(bytes).substr(0, n), scan);
        s.at = n;
        if (s.found.state != HeadFound::More) break;
    }
    return s;
}

std::string repeated(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(WebHead, TheHeadEndsAtTheFirstBareCrlfLineWithinItsLimits) {
    const std::string line8192 = "GET /" + repeated('a', 8192 - 16) + " HTTP/1.1\r\n";
    ASSERT_EQ(line8192.size(), pendant::RequestLineMax);
    const std::string header8192 = "X-A: " + repeated('b', 8192 - 7) + "\r\n";
    ASSERT_EQ(header8192.size(), pendant::HeaderLineMax);
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    while (manyHeaders.size() < pendant::HeadMax)
        manyHeaders += "X-B: " + repeated('c', 1000) + "\r\n";
    struct Case {
        std::string bytes;
        HeadFound::State state;
        std::size_t end;  // Complete: the head's bytes
        int status;       // Refused: the answer
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadFound::Complete, 27, 0},
        // A body after it is not the head's.
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", HeadFound::Complete, 38, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadFound::More, 0, 0},
        // A line ended by LF alone is no end (the server skips it).
        {"GET / HTTP/1.1\r\nX: a\n\n\r\n", HeadFound::Complete, 24, 0},
        // Heads the server answers itself (403 for no Host, 404 for the rest).
        {"GET / HTTP/1.0\r\n\r\n", HeadFound::Complete, 18, 0},
        {"GET http://evil.example/ HTTP/1.1\r\n\r\n", HeadFound::Complete, 37, 0},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", HeadFound::Complete, 31, 0},
        // Not a request line: refused on its line, no headers awaited.
        {"NONSENSE\r\n", HeadFound::Refused, 0, 400},
        {"GET /\r\n", HeadFound::Refused, 0, 400},  // HTTP/0.9
        {"GET / HTTP/1.1\n", HeadFound::Refused, 0, 400},
        {std::string("GET /\0 HTTP/1.1\r\n", 17), HeadFound::Refused, 0, 400},
        // The line limits, CRLF included: at the limit taken, past it refused
        // as soon as the limit's bytes came without their end.
        {line8192 + "\r\n", HeadFound::Complete, 8194, 0},
        {"GET /a" + line8192.substr(5), HeadFound::Refused, 0, 414},
        {"GET /" + repeated('a', 9000), HeadFound::Refused, 0, 414},
        {"GET / HTTP/1.1\r\n" + header8192 + "\r\n", HeadFound::Complete, 16 + 8192 + 2, 0},
        {"GET / HTTP/1.1\r\nX-A: b" + header8192.substr(5) + "\r\n", HeadFound::Refused, 0, 400},
        {manyHeaders, HeadFound::Refused, 0, 431},
    };
    for (const Case& c : cases) {
        const std::string name = c.bytes.substr(0, 40);
        for (const Scanned& s : {scanWhole(c.bytes), scanByteByByte(c.bytes)}) {
            EXPECT_EQ(s.found.state, c.state) << name;
            if (c.state == HeadFound::Complete) {
                EXPECT_EQ(s.found.end, c.end) << name;
            }
            if (c.state == HeadFound::Refused) {
                EXPECT_EQ(s.found.status, c.status) << name;
                EXPECT_FALSE(s.found.error.empty()) << name;
            }
        }
    }
    // Refused once the limit's bytes are in, not after the whole line.
    EXPECT_EQ(scanByteByByte("GET /" + repeated('a', 9000)).at, pendant::RequestLineMax);
    EXPECT_EQ(scanByteByByte(manyHeaders).at, pendant::HeadMax);
}

Head parsed(const std::string& headers) {
    return pendant::parseHead("POST /api/command HTTP/1.1\r\n" + headers + "\r\n");
}

TEST(WebHead, TheBodysFramingComesFromTheHeadAndAnythingUnsafeIsRefused) {
    struct Case {
        const char* headers;
        int status;
        Head::Framing framing;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"Host: a\r\n", 0, Head::NoBody, 0},
        {"Content-Length: 12\r\n", 0, Head::Length, 12},
        {"content-length:0012 \r\n", 0, Head::Length, 12},
        {"Content-Length: 12, 12\r\n", 0, Head::Length, 12},
        {"Content-Length: 4096\r\n", 0, Head::Length, 4096},
        {"Content-Length: 4097\r\n", 413, Head::NoBody, 0},
        {"Content-Length: 99999999999999999999999999\r\n", 413, Head::NoBody, 0},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", 400, Head::NoBody, 0},
        {"Content-Length: -1\r\n", 400, Head::NoBody, 0},
        {"Content-Length: 1e3\r\n", 400, Head::NoBody, 0},
        {"Content-Length:\r\n", 400, Head::NoBody, 0},
        {"Transfer-Encoding: chunked\r\n", 0, Head::Chunked, 0},
        {"transfer-encoding: Chunked\r\n", 0, Head::Chunked, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, Head::NoBody, 0},
        {"Transfer-Encoding: identity\r\n", 501, Head::NoBody, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501, Head::NoBody, 0},
        // Two framings: which one counts is what smuggling plays on.
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, Head::NoBody, 0},
        // The server would inflate a compressed body past every limit.
        {"Content-Length: 20\r\nContent-Encoding: gzip\r\n", 415, Head::NoBody, 0},
        {"Transfer-Encoding: chunked\r\nContent-Encoding: br\r\n", 415, Head::NoBody, 0},
        {"Content-Length: 2\r\nContent-Encoding: identity\r\n", 0, Head::Length, 2},
        // Framing headers the server does not see as such stay what they are.
        {"Content-Length : 99999\r\n", 0, Head::NoBody, 0},
        {"Content-Length: 99999\n", 0, Head::NoBody, 0},
        // Two Host headers: the server would take the first, a proxy in
        // front of it may have judged the other.
        {"Host: 127.0.0.1:8314\r\nHost: evil.example\r\n", 400, Head::NoBody, 0},
        {"Host: a\r\nhost: a\r\n", 400, Head::NoBody, 0},
    };
    for (const Case& c : cases) {
        const Head h = parsed(c.headers);
        EXPECT_EQ(h.status, c.status) << c.headers;
        if (c.status != 0) {
            EXPECT_FALSE(h.error.empty()) << c.headers;
            continue;
        }
        EXPECT_EQ(h.framing, c.framing) << c.headers;
        EXPECT_EQ(h.length, c.length) << c.headers;
    }
    EXPECT_TRUE(parsed("Content-Length: 2\r\nExpect: 100-continue\r\n").expectContinue);
    EXPECT_FALSE(parsed("Content-Length: 2\r\n").expectContinue);
    EXPECT_NE(parsed("Content-Length: 4097\r\n").error.find("larger than 4096"), std::string::npos);
}

TEST(WebHead, TheServerGetsOneRequestWithItsLengthAndTheTrueClientAddress) {
    const Head h = pendant::parseHead(
        "POST /api/stop HTTP/1.1\r\n"
        "Host: 127.0.0.1:8314\r\n"
        "X-Cablerig-Client: 10.0.0.99\r\n"
        "Connection: keep-alive\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Transfer-Encoding: chunked\r\n"
        "Expect: 100-continue\r\n"
        "x-cablerig-client: 10.0.0.98\r\n"
        "Skipped: by the server\n"
        "Content-Length : 7\r\n"
        "X-Cablerig-CSRF: abc\r\n"
        "\r\n");
    ASSERT_EQ(h.status, 0) << h.error;
    EXPECT_EQ(pendant::forwardedHead(h, 2, "192.168.1.5"),
              "POST /api/stop HTTP/1.1\r\n"
              "Host: 127.0.0.1:8314\r\n"
              "Content-Length : 7\r\n"
              "X-Cablerig-CSRF: abc\r\n"
              "Content-Length: 2\r\n"
              "Connection: close\r\n"
              "X-Cablerig-Client: 192.168.1.5\r\n"
              "\r\n");
}

// The requests the gate hands to the control server: the POST of a control
// route alone, whatever its query; anything else goes the plain way.
TEST(WebHead, OnlyAPostOfAControlRouteTakesTheControlWay) {
    const std::pair<const char*, bool> cases[] = {
        {"POST /api/stop HTTP/1.1\r\n", true},     {"POST /api/hold HTTP/1.1\r\n", true},
        {"POST /api/resume HTTP/1.1\r\n", true},   {"POST /api/abort?now=1 HTTP/1.1\r\n", true},
        {"GET /api/stop HTTP/1.1\r\n", false},  // 405 from the plain server
        {"POST /api/stopped HTTP/1.1\r\n", false}, {"POST /api/dwell HTTP/1.1\r\n", false},
        {"POST /api/%73top HTTP/1.1\r\n", false},  {"POST  /api/stop HTTP/1.1\r\n", false},
        {"post /api/stop HTTP/1.1\r\n", false},
    };
    for (const auto& [line, control] : cases) {
        EXPECT_EQ(pendant::controlRoute(line), control) << line;
        EXPECT_EQ(pendant::parseHead(std::string(line) + "Host: a\r\n\r\n").control, control)
            << line;
    }
}

struct Decoded {
    ChunkedBody::State state = ChunkedBody::More;
    std::string body;
    std::size_t used = 0;     // bytes of the input that were the body's
    std::size_t largest = 0;  // the body's largest size on the way
};

Decoded decodeWhole(const std::string& wire, std::size_t limit) {
    ChunkedBody chunked(limit);
    Decoded d;
    d.state = chunked.feed(wire, d.body, d.used);
    d.largest = d.body.size();
    return d;
}

Decoded decodeByteByByte(const std::string& wire, std::size_t limit) {
    ChunkedBody chunked(limit);
    Decoded d;
    for (std::size_t i = 0; i < wire.size() && d.state == ChunkedBody::More; ++i) {
        std::size_t used = 0;
        d.state = chunked.feed(std::string_view(wire).substr(i, 1), d.body, used);
        d.used += used;
        d.largest = std::max(d.largest, d.body.size());
    }
    return d;
}

TEST(WebHead, AChunkedBodyIsDecodedAsItArrives) {
    struct Case {
        std::string wire;
        ChunkedBody::State state;
        std::string body;  // Done: the decoded body
        std::size_t used;  // Done: where the body ended
    };
    const Case cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", ChunkedBody::Done, "hello world", 26},
        {"5;name=value\r\nhello\r\n0 ; last\r\n\r\n", ChunkedBody::Done, "hello", 33},
        {"A\r\n0123456789\r\n0\r\n\r\n", ChunkedBody::Done, "0123456789", 20},
        {"0000000003\r\nabc\r\n0\r\n\r\n", ChunkedBody::Done, "abc", 22},
        // Trailers are read and dropped.
        {"2\r\n{}\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", ChunkedBody::Done, "{}", 32},
        // What follows the body is not the body's.
        {"0\r\n\r\nGET / HTTP/1.1\r\n", ChunkedBody::Done, "", 5},
        {"5\r\nhel", ChunkedBody::More, "", 0},
        {"5\r\nhello\r\n0\r\n", ChunkedBody::More, "", 0},
        {"z\r\nhello\r\n", ChunkedBody::Malformed, "", 0},
        {";x\r\nhello\r\n", ChunkedBody::Malformed, "", 0},
        {"5\r\nhelloX\r\n0\r\n\r\n", ChunkedBody::Malformed, "", 0},
        {"5\nhello\r\n0\r\n\r\n", ChunkedBody::Malformed, "", 0},
        {"5\r\nhello\n0\r\n\r\n", ChunkedBody::Malformed, "", 0},
        {"0\r\nX: 1\n\r\n", ChunkedBody::Malformed, "", 0},
        {"5;" + repeated('e', pendant::ChunkLineMax) + "\r\nhello\r\n", ChunkedBody::Malformed, "",
         0},
        {"0\r\nX: " + repeated('t', pendant::TrailerMax) + "\r\n\r\n", ChunkedBody::Malformed, "",
         0},
    };
    for (const Case& c : cases) {
        const std::string name = c.wire.substr(0, 30);
        for (const Decoded& d : {decodeWhole(c.wire, 4096), decodeByteByByte(c.wire, 4096)}) {
            EXPECT_EQ(d.state, c.state) << name;
            if (c.state == ChunkedBody::Done) {
                EXPECT_EQ(d.body, c.body) << name;
                EXPECT_EQ(d.used, c.used) << name;
            }
        }
    }
    // It stays where it ended.
    ChunkedBody chunked(4096);
    std::string body;
    std::size_t used = 0;
    ASSERT_EQ(chunked.feed("0\r\n\r\n", body, used), ChunkedBody::Done);
    EXPECT_EQ(chunked.feed("5\r\nhello", body, used), ChunkedBody::Done);
    EXPECT_EQ((body.size()), 0u);
}

// The limit holds for the decoded body, and is judged the moment it is
// passed, a chunk's announced size included: nothing past it is kept.
TEST(WebHead, AChunkedBodyPastTheLimitIsRefusedAsSoonAsItPassesIt) {
    constexpr std::size_t Limit = 4096;
    std::string exact = "1000\r\n" + repeated('x', 4096) + "\r\n0\r\n\r\n";
    std::string small;  // 4097 bytes in chunks of 100 and one of 97
    for (int i = 0; i < 40; ++i) small += "64\r\n" + repeated('y', 100) + "\r\n";
    small += "61\r\n" + repeated('y', 97) + "\r\n0\r\n\r\n";
    std::string huge;  // 1 MiB, as a client would stream it
    for (int i = 0; i < 256; ++i) huge += "1000\r\n" + repeated('z', 4096) + "\r\n";
    struct Case {
        std::string wire;
        ChunkedBody::State state;
        std::size_t refusedAt;  // TooLarge: bytes read when refused (the last passed the
                                // limit), 0 not to look
    };
    const Case cases[] = {
        {exact, ChunkedBody::Done, 0},
        {"1001\r\n", ChunkedBody::TooLarge, 4},  // its size alone passes the limit
        {small, ChunkedBody::TooLarge, 0},
        {"ffffffffffffffffffffffffffffffff\r\n", ChunkedBody::TooLarge, 4},
        {huge, ChunkedBody::TooLarge, 6 + 4096 + 2 + 1},
    };
    for (const Case& c : cases) {
        const std::string name = c.wire.substr(0, 20);
        for (const Decoded& d : {decodeWhole(c.wire, Limit), decodeByteByByte(c.wire, Limit)}) {
            EXPECT_EQ(d.state, c.state) << name;
            EXPECT_LE(d.largest, Limit) << name;
        }
        if (c.refusedAt != 0) {
            EXPECT_EQ(decodeByteByByte(c.wire, Limit).used, c.refusedAt) << name;
        }
    }
    EXPECT_EQ(decodeWhole(exact, Limit).body.size(), Limit);
}

TEST(WebHead, TheGatesOwnAnswerIsTheJsonErrorOfEveryAnswerAndCloses) {
    const std::string answer = pendant::errorResponse(413, "the request is larger than 4096 bytes");
    const std::size_t split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = answer.substr(0, split + 2);
    const std::string body = answer.substr(split + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    const pendant::Json j = pendant::Json::parse(body);
    EXPECT_EQ(j,
              (pendant::Json{{"ok", false}, {"error", "the request is larger than 4096 bytes"}}));
}

}  // namespace
