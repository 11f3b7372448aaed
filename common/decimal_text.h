// Numbers as the rig file, the marks file and the messages about them print
// them: the shortest decimal that reads back as exactly the value, plain
// where it is short enough ("300", not "3e+02"), the exponent form otherwise.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string shortestDecimal(double v) {
    char text[400];
    const bool plain = v == 0.0 || (std::fabs(v) >= 1e-4 && std::fabs(v) < 1e15);
    for (int digits = plain ? 0 : 1; digits <= (plain ? 20 : 17); ++digits) {
        std::snprintf(text, sizeof text, plain ? "%.*f" : "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// The same as a TOML float: with a point or an exponent.
inline std::string shortestTomlFloat(double v) {
    std::string t = shortestDecimal(v);
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    return t;
}
