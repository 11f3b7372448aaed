// The pendant's JSON answers: every answer but the pages and the live
// stream is one JSON object, never cached; a failure is
// {"ok": false, "error": words}.
#pragma once

#include <httplib.h>

#include <string>

#include "web/json_text.h"

namespace pendant {

void reply(httplib::Response& res, int status, const Json& body);
// The same for a JSON text already made (a channel's value).
void replyText(httplib::Response& res, int status, const std::string& json);

// refused: the sender's checks refused the command ("refused": true).
void fail(httplib::Response& res, int status, const std::string& error, bool refused = false);

// The body of a POST as a JSON object (parseRequestBody, commands.h); an
// empty body is {}. False, with the failure answered (400), when it is not
// one JSON object read one way. Its Origin and Content-Type headers were
// judged before any route (Pendant::admit).
bool jsonBody(const httplib::Request& req, httplib::Response& res, Json& out);

}  // namespace pendant
