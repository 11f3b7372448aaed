#include "web/http.h"

#include "web/access.h"
#include "web/commands.h"

namespace pendant {

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dumped(body) + "\n", "application/json");
}

void fail(httplib::Response& res, int status, const std::string& error, bool refused) {
    Json j{{"ok", false}, {"error", error}};
    if (refused) j["refused"] = true;
    reply(res, status, j);
}

bool jsonBody(const httplib::Request& req, httplib::Response& res, Json& out) {
    // What the gate let through on the first of a header must hold for
    // each: a request whose headers say two things is not judged by one.
    const std::size_t origins = req.get_header_value_count("Origin");
    for (std::size_t i = 1; i < origins; ++i) {
        if (req.get_header_value("Origin", i) != req.get_header_value("Origin", 0)) {
            fail(res, 403, "the request has Origin headers that differ: refused");
            return false;
        }
    }
    const std::size_t types = req.get_header_value_count("Content-Type");
    bool json = types > 0;
    for (std::size_t i = 0; i < types; ++i) {
        json = json && jsonMediaType(req.get_header_value("Content-Type", i));
    }
    if (!json) {
        fail(res, 415, "the request body must be JSON (Content-Type: application/json)");
        return false;
    }
    std::string error;
    if (!parseRequestBody(req.body, out, error)) {
        fail(res, 400, error);
        return false;
    }
    return true;
}

}  // namespace pendant
