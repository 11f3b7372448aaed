#include "web/http.h"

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
    if (req.body.empty()) {
        out = Json::object();
        return true;
    }
    out = Json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
        fail(res, 400, "malformed JSON in the request body");
        return false;
    }
    if (!out.is_object()) {
        fail(res, 400, "the request body must be a JSON object");
        return false;
    }
    return true;
}

}  // namespace pendant
