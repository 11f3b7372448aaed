/*
 * Keeps a secret token in a file and decides, by small tests on strings, whether a request may
 * pass. loadOrCreateToken makes the directory, then opens the file; if there is none it draws a
 * token from randomHex and writes it, while an existing file must pass tests of type, owner, mode
 * and content before its text is accepted. Failures come back as a TokenFile whose error says why
 * and whose ok stays false. The other functions compare secrets, cookies, addresses, Host and
 * Content-Type values, and depend on nothing but their arguments.
 */
#include "web/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "web/paths.h"

namespace pendant {

namespace {

constexpr mode_t TokenMode = 0600;
constexpr mode_t TokenDirectoryMode = 0700;
constexpr char Hex[] = "0123456789abcdef";

bool isToken(const std::string& text) {
    if (text.size() != 2 * TokenBytes) return false;
    for (char c : text) {
        // strchr also finds the zero that ends Hex, so a NUL character needs its own test.
        // Upper-case digits are refused, since randomHex writes lower-case ones.
        if (std::strchr(Hex, c) == nullptr || c == '\0') return false;
    }
    return true;
}

// Makes directory and its missing parents, each new one mode 0700.
bool makeDirectories(const std::string& directory) {
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    // Only a missing path is worth creating. For any other failure errno is left as it is, because
    // loadOrCreateToken puts it in its message.
    if (errno != ENOENT) return false;
    const std::string parent = parentOf(directory);
    if (parent != directory && !makeDirectories(parent)) return false;
    // EEXIST counts as success, as another process may have made the directory since the stat
    // above.
    return mkdir(directory.c_str(), TokenDirectoryMode) == 0 || errno == EEXIST;
}

TokenFile tokenError(const std::string& error) {
    TokenFile t;
    t.error = error;
    return t;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t done = 0;
    while (done < bytes) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from done until raw is full.
        const ssize_t n = getrandom(raw.data() + done, bytes - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        done += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const char byte : raw) {
        // Without the cast a negative char would index outside Hex. The high half comes first: the
        // byte 0xa7 becomes "a7".
        const auto c = static_cast<unsigned char>(byte);
        out += Hex[c >> 4];
        out += Hex[c & 0x0f];
    }
    return out;
}

TokenFile loadOrCreateToken(const std::string& path) {
    const std::string directory = parentOf(path);
    if (!makeDirectories(directory)) {
        return tokenError("cannot create " + directory + ": " + std::strerror(errno));
    }
    // With O_NOFOLLOW a symbolic link at path fails with ELOOP, not ENOENT, so it ends in the
    // "cannot read" error and no token is created.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        TokenFile t;
        t.token = randomHex(TokenBytes);
        if (t.token.empty()) return tokenError("no random bytes from the kernel");
        // O_EXCL makes this fail if another process created the file after the first open, so its
        // token is not overwritten.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TokenMode);
        if (fd < 0) return tokenError("cannot create " + path + ": " + std::strerror(errno));
        const std::string line = t.token + "\n";
        // A short write counts as a failure. The fchmod sets the exact mode whatever the umask
        // took away, and fsync comes before the token is reported as stored.
        const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size()) &&
                             fchmod(fd, TokenMode) == 0 && fsync(fd) == 0;
        // Kept now, since close and unlink may change errno.
        const int error = errno;
        close(fd);
        if (!written) {
            unlink(path.c_str());
            return tokenError("cannot write " + path + ": " + std::strerror(error));
        }
        t.ok = true;
        t.created = true;
        return t;
    }
    if (fd < 0) return tokenError("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    // fstat asks about the open descriptor, so the checks below judge the very file that was read,
    // even if path is replaced meanwhile.
    const bool statted = fstat(fd, &st) == 0;
    char text[2 * TokenBytes + 2] = {};
    // Reads up to 65 bytes, the 64 digits and one more, so that a 65th digit is seen and the
    // length test in isToken refuses it.
    const ssize_t n = statted ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (!statted || !S_ISREG(st.st_mode)) return tokenError(path + " is not a regular file");
    if (st.st_uid != geteuid()) {
        return tokenError(path + " belongs to another user: the token must be this user's alone");
    }
    // The mask covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        return tokenError(path + " may be read or written by others (mode " +
                          std::to_string((st.st_mode >> 6) & 7) +
                          std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                          "): chmod 600 it, or remove it for a new token");
    }
    std::string token(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!isToken(token)) {
        return tokenError(path + " holds no token (64 hex digits): remove it for a new one");
    }
    TokenFile t;
    t.ok = true;
    t.token = token;
    return t;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // Two empty strings do not match, so a secret that is missing on both sides does not count as
    // equal.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered over the whole length with no early exit, which keeps the time
        // independent of where they lie.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::size_t from = at;
        while (from < end && header[from] == ' ') ++from;
        const std::size_t eq = header.find('=', from);
        // A part without "=" would find the sign of a later part, hence eq < end. In "a=1;
        // sid=xyz" the name "sid" matches on the second pass, from 5 to 8, and gives "xyz". The
        // first match wins.
        if (eq != std::string::npos && eq < end && header.compare(from, eq - from, name) == 0 &&
            eq - from == name.size()) {
            std::size_t last = end;
            while (last > eq + 1 && header[last - 1] == ' ') --last;
            return header.substr(eq + 1, last - eq - 1);
        }
        at = end + 1;
    }
    return "";
}

bool isLoopback(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return false;
}

bool hostAllowed(const std::string& host, const std::vector<std::string>& names, int port) {
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string& name : names) {
        // A name with a colon is an IPv6 address and takes brackets: "::1" with port 8080 must
        // arrive as "[::1]:8080". The comparison is exact, so a Host without its port is refused.
        const std::string shown = name.find(':') != std::string::npos ? "[" + name + "]" : name;
        if (host == shown + suffix) return true;
    }
    return false;
}

bool jsonMediaType(const std::string& contentType) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = contentType.find(';');
    if (end == std::string::npos) end = contentType.size();
    while (begin < end && blank(contentType[begin])) ++begin;
    while (end > begin && blank(contentType[end - 1])) --end;
    static const std::string Json = "application/json";
    // "application/json; charset=utf-8" is cut at the ";" to 16 characters and passes;
    // "application/jsonp" has 17 and fails here, before the loop indexes anything.
    if (end - begin != Json.size()) return false;
    for (std::size_t i = 0; i < Json.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(contentType[begin + i])) != Json[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace pendant
