// The parts of a path, for the pendant's own files and the programs it
// looks at or starts.
#pragma once

#include <string>

namespace pendant {

// The directory part of path: "." for a bare name, "/" for a name in the
// root directory.
inline std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last part of path (all of it when it holds no slash).
inline std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace pendant
