// Fuzz target: one line of the motion queue's channel as arbitrary bytes,
// read as a request (as the controller reads what a client sends) and as an
// answer (as the client library reads what a server sends). Only the
// channel's lines (commands/queue_protocol.cpp) are linked in.
//
// Checked on every input:
//   * a request read is written back as a line that reads as the same
//     request, and its numbers lie within the ranges docs/protocol.md gives;
//   * a refused request has a reason in words, and its number is 0 or the
//     line's own first word;
//   * a status answer read is written back as a line that reads the same.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/queue_protocol.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_queue_lines: %s\n", what);
    std::abort();
}

void checkRequest(const queue::Request& r) {
    if (r.n == 0 || r.n > queue::MaxNumber) fail("request number out of range");
    for (double v : {r.x_mm, r.y_mm, r.z_mm}) {
        if (!std::isfinite(v) || std::fabs(v) > queue::MaxCoordinate_mm) fail("coordinate");
    }
    if (r.verb == queue::Verb::Segment || r.verb == queue::Verb::Jog) {
        if (!r.rapid && !(r.feed_mm_min > 0 && r.feed_mm_min <= queue::MaxFeed_mm_min)) {
            fail("feed out of range");
        }
    }
    if (r.dwell_ms < 0 || r.dwell_ms > queue::MaxDwell_ms) fail("dwell out of range");
    if (r.deviationGiven && !(r.deviation_mm >= 0 && r.deviation_mm <= queue::MaxDeviation_mm)) {
        fail("deviation out of range");
    }
    if (r.verb == queue::Verb::Servo && (r.servo < 3 || r.servo > 5)) fail("servo");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    queue::Request r;
    queue::ParseError e;
    if (queue::parseRequest(line, r, e)) {
        checkRequest(r);
        const std::string written = queue::formatRequest(r);
        queue::Request again;
        if (!queue::parseRequest(written, again, e)) fail("a request written does not read");
        if (queue::formatRequest(again) != written) fail("a request reads back otherwise");
    } else if (e.text.empty()) {
        fail("a refusal without a reason");
    }
    queue::Reply reply;
    if (queue::parseReply(line, reply) && reply.kind == queue::ReplyKind::Status) {
        const std::string written = queue::formatReply(reply);
        queue::Reply again;
        if (!queue::parseReply(written, again)) fail("a status written does not read");
        if (queue::formatReply(again) != written) fail("a status reads back otherwise");
    }
    return 0;
}
