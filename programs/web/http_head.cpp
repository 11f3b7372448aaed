#include "web/http_head.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "web/json_text.h"

namespace pendant {

namespace {

constexpr std::string_view Crlf = "\r\n";

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The comma-separated items of a header's values, blanks around them taken
// off, empty ones left out.
std::vector<std::string_view> items(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trimmed(list.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

// A request line the gate takes apart: CRLF at its end, and three words
// (method, target, version), which the server then judges. HTTP/0.9's
// "GET /" has two: refused now, as the server refuses it without waiting
// for headers that never come.
bool requestLineTaken(std::string_view line) {
    if (line.size() < 2 || line.substr(line.size() - 2) != Crlf) return false;
    line.remove_suffix(2);
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
        return false;
    }
    int words = 0;
    bool inWord = false;
    for (char c : line) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words == 3;
}

HeadFound refused(int status, std::string error) {
    HeadFound f;
    f.state = HeadFound::Refused;
    f.status = status;
    f.error = std::move(error);
    return f;
}

HeadFound headTooLarge() {
    return refused(431,
                   "the request's headers are larger than " + std::to_string(HeadMax) + " bytes");
}

HeadFound lineTooLong(bool requestLine) {
    return requestLine ? refused(414, "the request's address is too long")
                       : refused(400, "malformed request: a header line is longer than " +
                                          std::to_string(HeaderLineMax) + " bytes");
}

Head refusedHead(int status, std::string error) {
    Head h;
    h.status = status;
    h.error = std::move(error);
    return h;
}

const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

}  // namespace

bool controlRoute(std::string_view requestLine) {
    const std::size_t space = requestLine.find(' ');
    if (space == std::string_view::npos || requestLine.substr(0, space) != "POST") return false;
    std::string_view target = requestLine.substr(space + 1);
    target = target.substr(0, target.find(' '));
    // The path as the server routes it: the query is no part of it.
    const std::string_view path = target.substr(0, target.find('?'));
    for (const char* route : ControlRoutes) {
        if (path == route) return true;
    }
    return false;
}

HeadFound scanHead(std::string_view bytes, HeadScan& scan) {
    for (;;) {
        if (scan.lineStart >= HeadMax) return headTooLarge();
        const std::size_t lineMax = scan.requestLine ? RequestLineMax : HeaderLineMax;
        const std::size_t lf = bytes.find('\n', scan.lineStart);
        if (lf == std::string_view::npos) {
            // Already lineMax bytes without their LF: the line is longer.
            if (bytes.size() - scan.lineStart >= lineMax) return lineTooLong(scan.requestLine);
            if (bytes.size() >= HeadMax) return headTooLarge();
            return HeadFound{};
        }
        const std::string_view line = bytes.substr(scan.lineStart, lf + 1 - scan.lineStart);
        if (line.size() > lineMax) return lineTooLong(scan.requestLine);
        if (scan.requestLine) {
            if (!requestLineTaken(line)) return refused(400, "malformed request");
            scan.requestLine = false;
        } else if (line == Crlf) {
            HeadFound f;
            f.state = HeadFound::Complete;
            f.end = lf + 1;
            return f;
        }
        scan.lineStart = lf + 1;
    }
}

Head parseHead(std::string_view head) {
    Head h;
    const std::size_t firstLf = head.find('\n');
    h.kept.assign(head.substr(0, firstLf + 1));
    std::string lengths;   // every Content-Length value, comma-separated
    std::string transfer;  // every Transfer-Encoding value
    std::string encoding;  // every Content-Encoding value
    bool hasLength = false;
    bool hasTransfer = false;
    int hosts = 0;
    h.control = controlRoute(head.substr(0, firstLf + 1));
    for (std::size_t at = firstLf + 1; at < head.size();) {
        const std::size_t lf = head.find('\n', at);
        const std::string_view line = head.substr(at, lf - at + 1);
        at = lf + 1;
        if (line == Crlf) break;
        // The server skips a line ended by LF alone: so does the gate.
        if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
        const std::string_view text = line.substr(0, line.size() - 2);
        const std::size_t colon = text.find(':');
        // The name as the server takes it: every byte before the colon.
        const std::string_view name =
            colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : trimmed(text.substr(colon + 1));
        auto add = [](std::string& list, std::string_view v) {
            if (!list.empty()) list += ',';
            list += v;
        };
        if (sameName(name, "Content-Length")) {
            hasLength = true;
            add(lengths, value.empty() ? std::string_view("-") : value);
        } else if (sameName(name, "Transfer-Encoding")) {
            hasTransfer = true;
            add(transfer, value);
        } else if (sameName(name, "Content-Encoding")) {
            add(encoding, value);
        } else if (sameName(name, "Host") && ++hosts > 1) {
            // The server takes the first; what judged the request on its way
            // (a proxy, a rule) may have taken the other.
            return refusedHead(400, "malformed request: more than one Host header");
        } else if (sameName(name, "Expect")) {
            if (sameName(value, "100-continue")) h.expectContinue = true;
        } else if (sameName(name, "Connection") || sameName(name, "Keep-Alive") ||
                   sameName(name, ClientHeader)) {
            // The gate's own: one request per connection, the true address.
        } else {
            h.kept.append(line);
        }
    }
    if (hasTransfer) {
        if (hasLength) {
            return refusedHead(400, "malformed request: both Content-Length and Transfer-Encoding");
        }
        const std::vector<std::string_view> codings = items(transfer);
        if (codings.size() != 1 || !sameName(codings.front(), "chunked")) {
            return refusedHead(501, "Transfer-Encoding '" + transfer +
                                        "' is not taken: send the body with Content-Length "
                                        "or chunked");
        }
        h.framing = Head::Chunked;
    } else if (hasLength) {
        std::uint64_t length = 0;
        bool first = true;
        for (std::string_view item : items(lengths)) {
            if (!std::all_of(item.begin(), item.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return refusedHead(400, "malformed request: Content-Length '" + lengths + "'");
            }
            while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
            // More digits than any length below the limit has: too large.
            std::uint64_t n = RequestBodyMax + 1;
            if (item.size() <= 9) {
                n = 0;
                for (char c : item) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!first && n != length) {
                return refusedHead(400, "malformed request: Content-Length '" + lengths + "'");
            }
            length = n;
            first = false;
        }
        if (first) return refusedHead(400, "malformed request: an empty Content-Length");
        if (length > RequestBodyMax) return refusedHead(413, bodyTooLarge());
        h.framing = Head::Length;
        h.length = length;
    }
    for (std::string_view coding : items(encoding)) {
        if (!sameName(coding, "identity")) {
            // The server would inflate it past every limit.
            return refusedHead(
                415, "a compressed request body (Content-Encoding: " + encoding + ") is not taken");
        }
    }
    return h;
}

std::string forwardedHead(const Head& head, std::size_t bodyLength, const std::string& client) {
    return head.kept + "Content-Length: " + std::to_string(bodyLength) +
           "\r\nConnection: close\r\n" + ClientHeader + ": " + client + "\r\n\r\n";
}

ChunkedBody::State ChunkedBody::malformed(const char* why) {
    error_ = std::string("malformed chunked body: ") + why;
    phase_ = Failed;
    result_ = Malformed;
    return Malformed;
}

ChunkedBody::State ChunkedBody::feed(std::string_view data, std::string& body, std::size_t& used) {
    used = 0;
    if (phase_ == Failed || phase_ == Finished) return result_;
    for (std::size_t i = 0; i < data.size();) {
        const char c = data[i];
        switch (phase_) {
            case Size: {
                if (++lineBytes_ > ChunkLineMax) return malformed("a chunk-size line is too long");
                const char l = lower(c);
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : l >= 'a' && l <= 'f' ? l - 'a' + 10
                                                         : -1;
                if (digit >= 0) {
                    // size_ never exceeds the limit here: no overflow.
                    size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
                    ++digits_;
                    if (size_ > limit_ - std::min(limit_, body.size())) {
                        used = i + 1;
                        phase_ = Failed;
                        result_ = TooLarge;
                        return TooLarge;
                    }
                } else if (digits_ == 0) {
                    return malformed("a chunk does not begin with its size");
                } else if (c == ';' || c == ' ' || c == '\t') {
                    phase_ = Extension;
                } else if (c == '\r') {
                    phase_ = SizeLf;
                } else {
                    return malformed("a chunk's size is not hexadecimal");
                }
                ++i;
                break;
            }
            case Extension:
                if (++lineBytes_ > ChunkLineMax) return malformed("a chunk-size line is too long");
                if (c == '\n') return malformed("a chunk-size line does not end with CRLF");
                if (c == '\r') phase_ = SizeLf;
                ++i;
                break;
            case SizeLf:
                if (c != '\n') return malformed("a chunk-size line does not end with CRLF");
                lineBytes_ = 0;
                digits_ = 0;
                phase_ = size_ == 0 ? TrailerLine : Data;
                ++i;
                break;
            case Data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(size_, data.size() - i));
                body.append(data.data() + i, n);
                size_ -= n;
                i += n;
                if (size_ == 0) phase_ = DataCr;
                break;
            }
            case DataCr:
                if (c != '\r') return malformed("a chunk's data is longer than its size");
                phase_ = DataLf;
                ++i;
                break;
            case DataLf:
                if (c != '\n') return malformed("a chunk's data does not end with CRLF");
                phase_ = Size;
                ++i;
                break;
            case TrailerLine:
                if (++trailerBytes_ > TrailerMax) return malformed("its trailer is too long");
                if (c == '\n') return malformed("a trailer line does not end with CRLF");
                if (c == '\r') {
                    phase_ = lineBytes_ == 0 ? EndLf : TrailerLf;
                } else {
                    ++lineBytes_;
                }
                ++i;
                break;
            case TrailerLf:
                if (c != '\n') return malformed("a trailer line does not end with CRLF");
                lineBytes_ = 0;
                phase_ = TrailerLine;
                ++i;
                break;
            case EndLf:
                if (c != '\n') return malformed("it does not end with CRLF");
                used = i + 1;
                phase_ = Finished;
                result_ = Done;
                return Done;
            case Finished:
            case Failed:
                return result_;
        }
    }
    used = data.size();
    return More;
}

std::string bodyTooLarge() {
    return "the request is larger than " + std::to_string(RequestBodyMax) + " bytes";
}

std::string errorResponse(int status, const std::string& error) {
    const std::string body = dumped(Json{{"ok", false}, {"error", error}}) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace pendant
