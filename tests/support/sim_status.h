// The controller's status file as an end-to-end test reads it, and the text
// checks that go with it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_process.h"

namespace simtest {

// The status file parsed whole; an empty object while it is missing or
// unreadable, so that a test polling it before the first write sees no
// field rather than a parse error.
inline nlohmann::json status(const SimProcess& sim) {
    nlohmann::json s = nlohmann::json::parse(sim.readFile("CablerigStatus.json"), nullptr, false);
    return s.is_object() ? s : nlohmann::json::object();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace simtest
