/*
 * Turns the text of the MQTT options into a running JSON north and wraps it in the interface a
 * scan feeds. The options are kept as text at first, so the same checks serve a command line and a
 * configuration file that sets fields by option name. StartNorth has every option checked before
 * it derives the client id, makes the buffer folder and starts the connection, so a mistyped
 * option leaves nothing behind on disk. Afterwards the sink passes requests and scans to the
 * north, and hands it a writer between scans. A build without MQTT keeps the checks but refuses to
 * start.
 */
#include "north_sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "context.h"
#include "host/data/tag_write.h"
#include "host/numbers.h"
#include "north/mqtt_client.h"
#include "report.h"
#if !defined(PLCRTU_NO_MQTT)
#include "north/json_north.h"
#endif

namespace plctool {

// Each value is bound to a string, not a number, so an empty field means "not given" to the code
// below and a range error can be worded here instead of by CLI11.
void AddNorthOptions(CLI::App& c, NorthText& t) {
    const std::string g = "MQTT";
    c.add_option("--mqtt", t.url, "publish every tag to a broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->option_text("URL")->group(g);
    c.add_option("--mqtt-topic", t.topic, "topic template (default plcrtu/{line}/{station}/{tag})")->option_text("T")->group(g);
    c.add_option("--mqtt-status-topic", t.statustopic, "retained online/offline topic (default plcrtu/{line}/status)")
        ->option_text("T")->group(g);
    c.add_option("--line-name", t.line, "{line} in the topics (default line1)")->option_text("NAME")->group(g);
    c.add_option("--mqtt-qos", t.qos, "0, 1 or 2 (default 1)")->option_text("N")->group(g);
    c.add_flag("--mqtt-retain", t.retain, "publish the tags' values retained")->group(g);
    c.add_option("--mqtt-client-id", t.clientid, "client id (default plcrtu-HOSTNAME-LINE); names the buffer file")
        ->option_text("ID")->group(g);
    c.add_option("--mqtt-user", t.user, "user name")->option_text("NAME")->group(g);
    c.add_option("--mqtt-password-file", t.passwordfile, "the password: the first line of FILE")->option_text("FILE")->group(g);
    c.add_option("--mqtt-password-env", t.passwordenv, "the password: environment variable VAR")->option_text("VAR")->group(g);
    c.add_option("--mqtt-ca", t.ca, "CA file that signed the broker's certificate (mqtts://)")->option_text("FILE")->group(g);
    c.add_option("--mqtt-cert", t.cert, "client certificate (mqtts://)")->option_text("FILE")->group(g);
    c.add_option("--mqtt-key", t.key, "client key (mqtts://)")->option_text("FILE")->group(g);
    c.add_option("--mqtt-integrity", t.integrity, "every tag published at least every S seconds (default 60; 0: never)")
        ->option_text("S")->group(g);
    c.add_option("--mqtt-buffer", t.buffer, "folder of the store and forward file (default $STATE_DIRECTORY, else ~/.local/state/plcrtu)")
        ->option_text("DIR")->group(g);
    c.add_option("--mqtt-buffer-mb", t.buffermb, "bound of the store and forward file, MB (default 64)")->option_text("N")->group(g);
    c.add_option("--mqtt-reconnect-max", t.reconnectmax, "longest wait between connect attempts, s (default 30; from 0.5 s, doubling)")
        ->option_text("S")->group(g);
    c.add_flag("--mqtt-writes", t.writes, "let <topic>/set write the tags marked writable")->group(g);
}

namespace {

// For names that end up in a file name: the client id names the buffer file, and the line name is
// part of the default client id. A slash would lead into another folder, so "hall/1" is refused
// while "hall-1.a" passes.
bool SafeName(const std::string& s) {
    if (s.empty() || s.size() > 100) return false;
    // The cast matters: isalnum is undefined for negative values, which the bytes of UTF-8 text
    // are where char is signed.
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    // Both consist of allowed characters but name folders.
    return s != "." && s != "..";
}

// Returns the complaint, or "" when the number fits, so that NorthValueError can pass it on; Num
// is the counterpart that throws and yields the number.
std::string Range(const std::string& option, const std::string& text, unsigned long long lo, unsigned long long hi) {
    unsigned long long v = 0;
    if (ParseNumber(text, lo, hi, v)) return "";
    return "bad value '" + Shown(text) + "' for " + option + ": expected " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Ties an option's name to its field by pointer to member, so one table serves both lookup by name
// and the loop over all given values.
struct NorthOption {
    const char* option;
    std::string NorthText::*field;
};

// The flags are absent because their fields are bool. The order counts: CheckNorthText reports the
// first bad value it meets in it. A new text option needs a row here, or NorthField won't find it
// and its value goes unchecked.
const NorthOption NORTH_OPTIONS[] = {
    {"--mqtt", &NorthText::url},
    {"--mqtt-topic", &NorthText::topic},
    {"--mqtt-status-topic", &NorthText::statustopic},
    {"--line-name", &NorthText::line},
    {"--mqtt-qos", &NorthText::qos},
    {"--mqtt-client-id", &NorthText::clientid},
    {"--mqtt-user", &NorthText::user},
    {"--mqtt-password-file", &NorthText::passwordfile},
    {"--mqtt-password-env", &NorthText::passwordenv},
    {"--mqtt-ca", &NorthText::ca},
    {"--mqtt-cert", &NorthText::cert},
    {"--mqtt-key", &NorthText::key},
    {"--mqtt-integrity", &NorthText::integrity},
    {"--mqtt-buffer", &NorthText::buffer},
    {"--mqtt-buffer-mb", &NorthText::buffermb},
    {"--mqtt-reconnect-max", &NorthText::reconnectmax},
};

#if !defined(PLCRTU_NO_MQTT)
unsigned long long Num(const std::string& option, const std::string& text, unsigned long long lo, unsigned long long hi) {
    unsigned long long v = 0;
    if (!ParseNumber(text, lo, hi, v))
        throw UsageError{"bad value '" + Shown(text) + "' for " + option + ": expected " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    return v;
}

// mkdir -p, 0700: the buffer holds the plant's values.
void MakeDirs(const std::string& dir) {
    std::string at;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        // Makes each parent in turn: "/a/b" gives "/a" and then "/a/b". The slash at position 0 is
        // skipped, as it would leave an empty path.
        if (i == dir.size() || (dir[i] == '/' && i > 0)) {
            at = dir.substr(0, i);
            if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
                throw UsageError{"--mqtt-buffer: cannot make " + at + ": " + std::strerror(errno)};
        }
    }
    // EEXIST is also what mkdir says when a plain file has the name, so the end result is looked
    // at once more.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw UsageError{"--mqtt-buffer " + dir + ": not a folder"};
}

std::string DefaultBufferDir() {
    // The variable may hold several folders separated by colons; the first is taken, "/x/a:/x/b"
    // giving "/x/a". A variable set to nothing counts as unset here and below.
    if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) return std::string(s).substr(0, std::string(s).find(':'));
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::string(s) + "/plcrtu";
    if (const char* s = std::getenv("HOME"); s && *s) return std::string(s) + "/.local/state/plcrtu";
    throw UsageError{"--mqtt-buffer: give a folder (no $HOME to put the buffer under)"};
}

// Owns the north and forwards to it. The BetweenScans override hides the base's Session overload
// on this type; callers hold a NorthSink, where both are visible.
class JsonSink final : public NorthSink {
public:
    explicit JsonSink(std::unique_ptr<plcnorth::JsonNorth> n) : north_(std::move(n)) {}
    void OnRequest(const Request& q, const ScanResult& r, bool backoff) override { north_->OnRequest(q, r, backoff); }
    void OnScan(const ScanResult& r) override { north_->OnScan(r); }
    void BetweenScans(const Writer& write) override { north_->RunWrites(write); }
    plcgw::NorthRow Row() const override {
        const plcnorth::NorthStats n = north_->Stats();
        plcgw::NorthRow r;
        r.on = true;
        r.connected = north_->Connected();
        r.published = n.delivered;
        // Waiting covers both places a message can be held: 3 in memory and 40 on disk show as 43.
        r.waiting = n.store.memory + n.store.disk;
        r.dropped = n.store.dropped;
        r.refused = n.refused;
        return r;
    }
    std::string StatsText() const override { return north_->StatsText(); }
    std::uint64_t BusyMicros() const override { return north_->BusyMicros(); }
    std::string Stop() override {
        north_->Stop(2000);
        // Read after Stop has returned, so the text includes what the stopping itself changed.
        return north_->StatsText();
    }

private:
    std::unique_ptr<plcnorth::JsonNorth> north_;
};
#endif

}  // namespace

#if !defined(PLCRTU_NO_MQTT)
// Makes the folder as a side effect. The name goes into the path unchanged, so the caller has to
// check it first, as StartNorth does with the client id.
std::string BufferFile(const NorthText& t, const std::string& name) {
    const std::string dir = t.buffer.empty() ? DefaultBufferDir() : t.buffer;
    MakeDirs(dir);
    return dir + "/" + name + ".db";
}

// Megabytes become bytes by a shift of 20: "64" gives 67108864. The largest value, 1048576, gives
// 2^40, which needs the 64-bit type.
std::uint64_t BufferBytes(const NorthText& t, std::uint64_t otherwise) {
    return t.buffermb.empty() ? otherwise : Num("--mqtt-buffer-mb", t.buffermb, 1, 1u << 20) << 20;
}
#endif

// The pointer leads into t itself: assigning through it sets the option, and it is valid only as
// long as t is.
std::string* NorthField(NorthText& t, const std::string& option) {
    for (const NorthOption& o : NORTH_OPTIONS)
        if (option == o.option) return &(t.*o.field);
    return nullptr;
}

std::string NorthValueError(const std::string& option, const std::string& value) {
    std::string error;
    if (option == "--mqtt") {
        // Parsed only for the verdict; the result is dropped, and BrokerOptions parses the URL
        // again to keep it.
        plcnorth::MqttOptions m;
        return plchost::Text(plcnorth::ParseBrokerUrl(value, m), error) ? "" : "--mqtt: " + error;
    }
#if !defined(PLCRTU_NO_MQTT)
    if (option == "--mqtt-topic" && !plcnorth::CheckTopicTemplate(value, true, error)) return option + ": " + error;
    if (option == "--mqtt-status-topic") {
        if (!plcnorth::CheckTopicTemplate(value, false, error)) return option + ": " + error;
        if (value.find("{tag}") != std::string::npos || value.find("{station}") != std::string::npos)
            return option + ": one topic for the poller: {line} only";
    }
#endif
    if ((option == "--line-name" || option == "--mqtt-client-id") && !SafeName(value))
        return option + " '" + Shown(value) + "': letters, digits, _ - and . only";
    if (option == "--mqtt-qos") return Range(option, value, 0, 2);
    if (option == "--mqtt-integrity") return Range(option, value, 0, 86400);
    if (option == "--mqtt-buffer-mb") return Range(option, value, 1, 1u << 20);
    if (option == "--mqtt-reconnect-max") return Range(option, value, 1, 3600);
    // The file is really read here, and the password dropped. BrokerOptions reads it again and
    // checks for failure again, since the file can change in between.
    if (option == "--mqtt-password-file") {
        std::string password;
        return plchost::Text(plcnorth::ReadPasswordFile(value, password), error) ? "" : option + ": " + error;
    }
    if (option == "--mqtt-buffer") {
        // Made when poll starts; something there that is no folder never will be.
        struct stat st {};
        if (stat(value.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return option + " " + value + ": not a folder";
    }
    // Also the answer for options without a rule above, such as --mqtt-user or --mqtt-ca. The
    // variable of --mqtt-password-env is first read in BrokerOptions.
    return "";
}

// Sets option only along with an error; on "" it is left as it was.
std::string NorthTogetherError(const NorthText& t, std::string& option) {
    if (!t.passwordfile.empty() && !t.passwordenv.empty()) {
        option = "--mqtt-password-env";
        return "--mqtt-password-file or --mqtt-password-env, not both";
    }
    if ((!t.passwordfile.empty() || !t.passwordenv.empty()) && t.user.empty()) {
        // Exactly one of the two is given at this point, as both together returned above.
        option = t.passwordfile.empty() ? "--mqtt-password-env" : "--mqtt-password-file";
        return "a password needs --mqtt-user";
    }
    plcnorth::MqttOptions m;
    // A URL that does not parse is passed over here: NorthValueError reports it under --mqtt.
    if (plcnorth::ParseBrokerUrl(t.url, m).ok() && !m.tls.enabled && (!t.ca.empty() || !t.cert.empty() || !t.key.empty())) {
        option = !t.ca.empty() ? "--mqtt-ca" : !t.cert.empty() ? "--mqtt-cert" : "--mqtt-key";
        return "--mqtt-ca, --mqtt-cert and --mqtt-key are for mqtts://";
    }
    return "";
}

void CheckNorthText(const NorthText& t) {
    // The URL first, then what the options say together, then each: a
    // password file that is not there matters only once it is the one.
    std::string option, error = NorthValueError("--mqtt", t.url);
    if (error.empty()) error = NorthTogetherError(t, option);
    // The first error sticks: once it is set, no further value is checked.
    for (const NorthOption& o : NORTH_OPTIONS)
        if (error.empty() && !(t.*o.field).empty()) error = NorthValueError(o.option, t.*o.field);
    if (!error.empty()) throw UsageError{error};
}

plcnorth::MqttOptions BrokerOptions(const NorthText& t) {
    CheckNorthText(t);
    plcnorth::MqttOptions m;
    std::string error;
    if (!plchost::Text(plcnorth::ParseBrokerUrl(t.url, m), error)) throw UsageError{"--mqtt: " + error};
    m.username = t.user;
    // At most one of the two reads runs, because CheckNorthText has refused both together, so
    // neither can overwrite the other's password.
    if (!t.passwordfile.empty() && !plchost::Text(plcnorth::ReadPasswordFile(t.passwordfile, m.password), error))
        throw UsageError{"--mqtt-password-file: " + error};
    if (!t.passwordenv.empty() && !plchost::Text(plcnorth::ReadPasswordEnv(t.passwordenv, m.password), error))
        throw UsageError{"--mqtt-password-env: " + error};
    m.tls.cafile = t.ca;
    m.tls.certfile = t.cert;
    m.tls.keyfile = t.key;
    return m;
}

void NorthSink::BetweenScans(Session& session) {
    // The session is captured by reference, so this writer must not be kept beyond the call.
    BetweenScans([&session](const Tag& t, const std::vector<std::uint16_t>& words, std::string& error) {
        return plchost::WriteTag(session, t, words, error);
    });
}

std::unique_ptr<NorthSink> StartNorth(const NorthText& t, const std::vector<Tag>& tags) {
#if defined(PLCRTU_NO_MQTT)
    // Run for its checks alone, so that a wrong option is reported before the missing MQTT
    // support.
    BrokerOptions(t);
    (void)tags;
    throw UsageError{"--mqtt: MQTT is not built into this plcrtu (the Windows build has no MQTT library); use the Linux build"};
#else
    plcnorth::MqttOptions m = BrokerOptions(t);
    std::string error;
    if (!plcnorth::MqttBuiltIn())
        throw UsageError{"--mqtt: MQTT is not built into this plcrtu (the Windows build has no MQTT library); use the Linux build"};
    plcnorth::NorthOptions n;
    if (!t.line.empty()) {
        if (!SafeName(t.line)) throw UsageError{"--line-name '" + Shown(t.line) + "': letters, digits, _ - and . only"};
        n.line = t.line;
    }
    // An option not given leaves the value NorthOptions starts with.
    if (!t.topic.empty()) n.topic = t.topic;
    if (!t.statustopic.empty()) n.statustopic = t.statustopic;
    if (!t.qos.empty()) n.qos = static_cast<int>(Num("--mqtt-qos", t.qos, 0, 2));
    n.retain = t.retain;
    n.writes = t.writes;
    // Seconds to milliseconds; the largest, 86400, gives 86400000, which fits 32 bits.
    if (!t.integrity.empty()) n.integrityms = 1000u * static_cast<unsigned>(Num("--mqtt-integrity", t.integrity, 0, 86400));
    n.bufferbytes = BufferBytes(t, n.bufferbytes);
    // Memory may hold at most a quarter of the file's bound: with --mqtt-buffer-mb 4 that is
    // 1048576 bytes.
    n.memorybytes = std::min<std::uint64_t>(n.memorybytes, n.bufferbytes / 4);
    char host[64] = "host";
    // The size is one short and the rest of the array is zero, so a name cut off at the end is
    // still terminated.
    gethostname(host, sizeof host - 1);
    std::string h = host;
    for (char& c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    // Host "press.hall" and line "line1" give "plcrtu-press-hall-line1" and the file
    // "mqtt-plcrtu-press-hall-line1.db". Two pollers on one host therefore need different line
    // names or client ids, or they share both the id and the file.
    m.clientid = t.clientid.empty() ? "plcrtu-" + h + "-" + n.line : t.clientid;
    // The built id is checked as well: host and line name together can pass SafeName's 100
    // characters.
    if (!SafeName(m.clientid)) throw UsageError{"--mqtt-client-id '" + Shown(m.clientid) + "': letters, digits, _ - and . only"};
    n.bufferpath = BufferFile(t, "mqtt-" + m.clientid);
    if (!t.reconnectmax.empty()) m.reconnectmaxms = 1000u * static_cast<unsigned>(Num("--mqtt-reconnect-max", t.reconnectmax, 1, 3600));
    auto north = std::make_unique<plcnorth::JsonNorth>(tags, n, m);
    if (!north->Start(error)) throw UsageError{"--mqtt: " + error};
    return std::make_unique<JsonSink>(std::move(north));
#endif
}

}  // namespace plctool
