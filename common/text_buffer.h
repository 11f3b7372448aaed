// A fixed buffer that printf-style pieces are appended to, for files written
// whole in one call (the status, the state file). No allocation: the status
// is rewritten while a move runs. A piece that does not fit marks the whole
// text as overflowed, and a caller writes nothing rather than a cut text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

template <std::size_t Bytes>
struct TextBuffer {
    char data[Bytes];
    std::size_t used = 0;
    bool overflow = false;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflow) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(data + used, sizeof data - used, format, args);
        va_end(args);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof data - used) {
            overflow = true;
            return;
        }
        used += static_cast<std::size_t>(n);
    }
};
