/*
 * Serves the pendant's HTML: the page itself, or the token form when a token is required and the
 * request is not logged in. page and login each draw a fresh nonce, name it in the headers and
 * fill it into the page or form they send. A correct token is answered with the cookie and a small
 * page that leads on to "/", where page runs again.
 */
#include <httplib.h>

#include <cstddef>
#include <string>

#include "web/access.h"
#include "web/pendant.h"

// The page, from page.html (programs/web/embed.cmake).
extern const unsigned char PendantPage[];
// The array is declared without a bound, so sizeof cannot give its length here.
extern const std::size_t PendantPageSize;

namespace pendant {

namespace {

// 31536000 seconds, one year, which fits a 32-bit int.
constexpr int CookieMaxAge_s = 365 * 24 * 3600;
constexpr const char* CsrfPlaceholder = "@CSRF@";
constexpr const char* NoncePlaceholder = "@NONCE@";
constexpr std::size_t NonceBytes = 16;

// Each character is looked at once, so an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". The result suits element text and double-quoted attributes; a single
// quote stays as it is.
std::string escapedHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty: it would match without end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Headers of every page: no framing (the buttons move a machine), scripts
// and styles only of this response, nothing fetched from elsewhere.
void pageHeaders(httplib::Response& res, const std::string& nonce) {
    // The browser runs a script or applies a style element only if its nonce attribute equals this
    // one, so the same nonce must go into the text. As default-src is 'none', a new kind of
    // resource needs its own directive here.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                       nonce +
                       "'; img-src 'self'; connect-src 'self'; form-action 'self'; "
                       "frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

const char* const LoginPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>cablerig pendant: token</title><style nonce=\"@NONCE@\">"
    "body{font-family:sans-serif;margin:2em auto;max-width:28em;padding:0 1em}"
    "input{font-size:1.1em;width:100%;box-sizing:border-box;padding:.4em}"
    "button{font-size:1.1em;margin-top:.6em;padding:.4em 1.2em}.error{color:#b00}</style>"
    "</head><body><h1>cablerig pendant</h1>@MESSAGE@"
    "<p>This pendant asks for its token. It was printed when the pendant first started, "
    "and is kept in its token file (docs/pendant.md).</p>"
    "<form method=\"post\" action=\"/login\"><label>Token "
    "<input name=\"token\" type=\"password\" autocomplete=\"current-password\" autofocus>"
    "</label><button type=\"submit\">Open the pendant</button></form></body></html>";

// After the token: a same-site step to the page, so that the SameSite=Strict
// cookie goes with it also when the link was opened from another site.
const char* const EnteredPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>cablerig pendant</title></head>"
    "<body><p><a href=\"/\">Open the pendant</a></p></body></html>";

}  // namespace

void Pendant::page(const httplib::Request& req, httplib::Response& res) {
    const std::string nonce = randomHex(NonceBytes);
    pageHeaders(res, nonce);
    if (tokenRequired() && !loggedIn(req)) {
        const std::string given = req.get_param_value("token");
        // An empty parameter is not compared: it counts as no token given.
        if (!given.empty() && sameSecret(given, token_)) {
            setCookie(res);
            // The step to "/" also leaves the token out of the next address.
            res.set_content(EnteredPage, "text/html; charset=utf-8");
            return;
        }
        const std::string message =
            given.empty() ? "" : "<p class=\"error\">That is not this pendant's token.</p>";
        // A visit without a token is no error and gets the form with 200; a wrong token gets 403
        // and the message.
        res.status = given.empty() ? 200 : 403;
        res.set_content(
            replacedAll(replacedAll(LoginPage, NoncePlaceholder, nonce), "@MESSAGE@", message),
            "text/html; charset=utf-8");
        return;
    }
    // A fresh copy for each response, since the placeholders are filled in place; its length is
    // given, not found by a terminator.
    std::string text(reinterpret_cast<const char*>(PendantPage), PendantPageSize);
    text = replacedAll(std::move(text), CsrfPlaceholder, escapedHtml(csrf_));
    text = replacedAll(std::move(text), NoncePlaceholder, nonce);
    res.set_content(text, "text/html; charset=utf-8");
}

void Pendant::setCookie(httplib::Response& res) {
    // The cookie's value is the token itself; HttpOnly keeps the page's scripts from reading it.
    res.set_header("Set-Cookie", std::string(CookieName) + "=" + token_ +
                                     "; Path=/; Max-Age=" + std::to_string(CookieMaxAge_s) +
                                     "; HttpOnly; SameSite=Strict");
}

void Pendant::login(const httplib::Request& req, httplib::Response& res) {
    const std::string nonce = randomHex(NonceBytes);
    pageHeaders(res, nonce);
    if (!tokenRequired()) {
        // With no token to ask for, no cookie is set and the browser goes straight on.
        res.set_content(EnteredPage, "text/html; charset=utf-8");
        return;
    }
    // The form's body: token=HEX (URL-encoded; hex needs no decoding).
    const std::string given = req.get_param_value("token");
    // Unlike page, a failed comparison here always answers 403 with the message, as the form was
    // already sent.
    if (!sameSecret(given, token_)) {
        res.status = 403;
        res.set_content(replacedAll(replacedAll(LoginPage, NoncePlaceholder, nonce), "@MESSAGE@",
                                    "<p class=\"error\">That is not this pendant's token.</p>"),
                        "text/html; charset=utf-8");
        return;
    }
    setCookie(res);
    res.set_content(EnteredPage, "text/html; charset=utf-8");
}

}  // namespace pendant
