/*
 * Writes JSON answers and reads JSON request bodies. Each answer ends in replyText, which sets
 * status, headers and text; fail and reply only build that text, and jsonBody uses fail when
 * parsing does not succeed.
 */
#include "web/http.h"

#include "web/access.h"
#include "web/commands.h"

namespace pendant {

void reply(httplib::Response& res, int status, const Json& body) {
    replyText(res, status, dumped(body));
}

void replyText(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // The newline is added here, so callers pass their text without one.
    res.set_content(json + "\n", "application/json");
}

void fail(httplib::Response& res, int status, const std::string& error, bool refused) {
    Json j{{"ok", false}, {"error", error}};
    // Present only when true: a reader takes its absence as false.
    if (refused) j["refused"] = true;
    reply(res, status, j);
}

bool jsonBody(const httplib::Request& req, httplib::Response& res, Json& out) {
    // Its Origin and Content-Type headers, each of them, were judged before
    // any route (Pendant::admit).
    std::string error;
    if (!parseRequestBody(req.body, out, error)) {
        fail(res, 400, error);
        return false;
    }
    return true;
}

}  // namespace pendant
