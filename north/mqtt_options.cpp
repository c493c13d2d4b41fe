/*
 * Turns a broker URL into host, port and TLS switch, and fetches the password from a file or an
 * environment variable. Errors come back as plchost errors that name the source but not the
 * password read. The password readers write their output only on success, while ParseBrokerUrl
 * sets the TLS switch and default port before it has checked the rest.
 */
#include "north/mqtt_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "host/numbers.h"

namespace plcnorth {

namespace {

plchost::Error Refused(std::string text) { return plchost::Fail(plchost::Kind::refused, 0, std::move(text)); }

}  // namespace

plchost::Error ParseBrokerUrl(const std::string& url, MqttOptions& o) {
    // A password in the URL is not repeated into a log.
    std::string shown = url;
    const std::size_t scheme = shown.find("://"), at = shown.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme)
        shown.replace(scheme + 3, at - scheme - 3, "...");
    const auto bad = [&](const std::string& why) {
        return Refused("bad broker URL '" + shown + "': " + why + " (expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])");
    };
    std::string rest;
    // rfind from position 0 tests for a prefix. The port set here is the scheme's default and
    // stands unless the URL gives its own.
    if (url.rfind("mqtt://", 0) == 0) o.tls.enabled = false, rest = url.substr(7), o.port = 1883;
    else if (url.rfind("mqtts://", 0) == 0) o.tls.enabled = true, rest = url.substr(8), o.port = 8883;
    else return bad("unknown scheme");
    // One trailing slash is tolerated; any slash left after this counts as a path.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return bad("no user or password in the URL: use --mqtt-user and --mqtt-password-file");
    if (rest.find('/') != std::string::npos) return bad("no path after the host");
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return bad("an IPv6 address needs its closing ]");
        // The brackets come off: [::1]:8883 gives host ::1 and port 8883.
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad("junk after the address");
            port = after.substr(1);
            if (port.empty()) return bad("empty port");
        }
    } else {
        // The first colon splits host from port, so an IPv6 address needs brackets: a bare ::1
        // ends as "no host".
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return bad("empty port");
        }
    }
    if (host.empty()) return bad("no host");
    if (!port.empty()) {
        unsigned long long p = 0;
        if (!plchost::ParseDecimal(port, 65535, p) || p == 0) return bad("port '" + port + "' is not 1 to 65535");
        o.port = static_cast<unsigned>(p);
    }
    o.host = host;
    return plchost::Error{};
}

plchost::Error ReadPasswordFile(const std::string& path, std::string& password) {
    constexpr long long MAXBYTES = 4096;
    // Reads errno when called, so it must follow the failed call directly.
    const auto unreadable = [&] {
        return plchost::Fail(plchost::Kind::io, 0, "password file " + path + ": " + std::strerror(errno));
    };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return unreadable();
    // Checked before the open, because opening a FIFO for reading would block until something
    // writes to it.
    if (!S_ISREG(st.st_mode)) return Refused("password file " + path + ": not a regular file");
    if (st.st_size > MAXBYTES) return Refused("password file " + path + ": larger than 4 KiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable();
    std::string line;
    std::getline(in, line);
    // getline drops the newline but leaves the carriage return of a CRLF file, which would
    // otherwise become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return Refused("password file " + path + ": its first line is empty");
    password = line;
    return plchost::Error{};
}

plchost::Error ReadPasswordEnv(const std::string& variable, std::string& password) {
    const char* v = std::getenv(variable.c_str());
    // A variable set to nothing is refused like one that is not set.
    if (!v || !*v) return Refused("environment variable " + variable + " is not set or empty");
    password = v;
    return plchost::Error{};
}

}  // namespace plcnorth
