/*
 * Picks each byte's text through a chain of tests in which the first match wins, so the order
 * matters: the named escapes and Page's plain tab come before the general control-byte test.
 * escapedBytes joins the results.
 */
#include "common/text_escape.h"

namespace {

constexpr char Hex[] = "0123456789abcdef";

EscapedByte asIs(unsigned char c) {
    return EscapedByte{{static_cast<char>(c), '\0'}, 1};
}

EscapedByte named(char name) {
    return EscapedByte{{'\\', name, '\0'}, 2};
}

}  // namespace

EscapedByte escapeByte(unsigned char c, EscapeStyle style) {
    const bool json = style == EscapeStyle::Json;
    if (c == '\r') return named('r');
    if (c == '\n' && style != EscapeStyle::Page) return named('n');
    if (c == '\t' && json) return named('t');
    if (c == '\t' && style == EscapeStyle::Page) return asIs(c);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && json)) {
        const char high = Hex[c >> 4];
        const char low = Hex[c & 0x0f];
        if (json) return EscapedByte{{'\\', 'u', '0', '0', high, low, '\0'}, 6};
        return EscapedByte{{'\\', 'x', high, low, '\0'}, 4};
    }
    // The top two bits go in the first byte, the low six in the second: 0xe9 becomes 0xc3 0xa9.
    if (c >= 0x80 && style == EscapeStyle::Page) {
        return EscapedByte{
            {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), '\0'}, 2};
    }
    if (json && (c == '"' || c == '\\')) return named(static_cast<char>(c));
    return asIs(c);
}

std::string escapedBytes(const std::string& bytes, EscapeStyle style) {
    std::string out;
    for (const char byte : bytes) {
        const EscapedByte e = escapeByte(static_cast<unsigned char>(byte), style);
        out.append(e.text, e.length);
    }
    return out;
}
