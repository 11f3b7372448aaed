// Integer helpers shared by every layer: the saturation to 32 bits that the
// command numbers, the position sums and the servo widths use, and |n|
// without overflow.
#pragma once

#include <cstdint>
#include <limits>

// The nearest value of the signed 32-bit range.
constexpr std::int32_t saturate32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

// a + b saturated to the 32-bit range.
constexpr std::int32_t addSaturated(std::int32_t a, std::int32_t b) {
    return saturate32(std::int64_t{a} + b);
}

// |n| in 64 bits, so the most negative 64-bit-representable deltas of this
// program (well inside the range) and INT32_MIN have a magnitude.
constexpr std::int64_t magnitude(std::int64_t n) {
    return n < 0 ? -n : n;
}
