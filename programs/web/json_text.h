// The pendant's JSON: keys in the order they are built, written on one line
// for the live channels and the answers to requests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pendant {

using Json = nlohmann::ordered_json;

// j on one line; a string that is not UTF-8 has its bad bytes replaced by
// U+FFFD instead of throwing.
inline std::string dumped(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pendant
