// Who may use the pendant (docs/pendant.md, "Security"): the token that any
// address but the loopback requires, the session cookie that keeps it, the
// CSRF value that every request that changes anything carries, and the Host
// check that keeps another site's page, rebound to 127.0.0.1, out.
#pragma once

#include <string>
#include <vector>

namespace pendant {

// Random bytes from the kernel (getrandom), as lower-case hex.
std::string randomHex(std::size_t bytes);

// Bytes of a token (64 hex digits).
constexpr std::size_t TokenBytes = 32;

struct TokenFile {
    bool ok = false;
    bool created = false;  // generated now: the one time it is printed
    std::string token;
    std::string error;
};

// The token in path, or a new one written there (mode 0600, its directory
// made 0700 if missing). An existing file must be a regular file of this
// user that no one else may read or write, holding one token.
TokenFile loadOrCreateToken(const std::string& path);

// Equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name);

// The address is a loopback one (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& address);

// The Host header names one of the names the pendant answers to on the
// loopback: the address it listens on, localhost, 127.0.0.1 or [::1], each
// with its port.
bool hostAllowed(const std::string& host, const std::vector<std::string>& names, int port);

// A Content-Type header that names JSON: the media type application/json
// itself (in any case, blanks around it allowed), alone or with parameters
// after a ";" (charset=utf-8). A type that only begins like it
// (application/jsonp...) is another type.
bool jsonMediaType(const std::string& contentType);

}  // namespace pendant
