/*
 * Turns the text of a TOML configuration into a Config of lines, listeners, serve, poll and MQTT
 * settings, or stops at the first mistake with a message that says where it stands. Load reads a
 * file of bounded size and hands the text to Parse, which runs toml++ and then ReadConfig on a
 * fresh Config. Tables are read through a Tab, which remembers the keys asked for so that Done can
 * refuse the leftovers. The readers report mistakes by throwing Failure, which Parse turns into
 * the error text. Lines are read first, since listeners, the poll table and the edge node check
 * look them up.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

// toml++ 3.3 asserts on a table header that opens with a brace ("[{a]")
// before it reports the error it then reports anyway: in a build without
// NDEBUG a hostile file would abort the program. Its checks are what the
// release build runs, so every build runs them alone.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "host/numbers.h"
#include "host/data/tags.h"
#include "host/line/line_description.h"
#include "host/line/transport.h"
#include "host/modbus.h"
#include "host/net/address_range.h"

namespace plcconfig {

std::string Where::Text() const {
    std::string s = file;
    if (line) s += ":" + std::to_string(line) + ":" + std::to_string(column);
    if (!key.empty()) s += ": " + key;
    return s;
}

// The name to look for is the command line spelling, such as "--sparkplug", not the key of the
// file. The pointer leads into options, so it holds only while that vector is left unchanged; null
// means the option was not given.
const MqttOption* Mqtt::Find(const std::string& option) const {
    for (const MqttOption& o : options)
        if (o.option == option) return &o;
    return nullptr;
}

// Null when no line has the name. The pointer leads into lines, and adding a line may move them
// all, so it must not be kept while lines are still being read.
const Line* Config::FindLine(const std::string& name) const {
    for (const Line& l : lines)
        if (l.name == name) return &l;
    return nullptr;
}

// One table ties the keys under [mqtt] to their command line options and says how ReadMqtt reads
// each value. A key added here is accepted, checked by its kind and listed in the unknown key
// message without further code. It is built on the first call and lives to the end of the program,
// so the reference stays good.
const std::vector<MqttKey>& MqttKeys() {
    static const std::vector<MqttKey> keys = {
        {"url", "--mqtt", MqttKey::text},
        {"topic", "--mqtt-topic", MqttKey::text},
        {"status_topic", "--mqtt-status-topic", MqttKey::text},
        {"line_name", "--line-name", MqttKey::text},
        {"qos", "--mqtt-qos", MqttKey::number},
        {"retain", "--mqtt-retain", MqttKey::flag},
        {"client_id", "--mqtt-client-id", MqttKey::text},
        {"user", "--mqtt-user", MqttKey::text},
        {"password_file", "--mqtt-password-file", MqttKey::path},
        {"password_env", "--mqtt-password-env", MqttKey::text},
        {"ca", "--mqtt-ca", MqttKey::path},
        {"cert", "--mqtt-cert", MqttKey::path},
        {"key", "--mqtt-key", MqttKey::path},
        {"integrity", "--mqtt-integrity", MqttKey::number},
        {"buffer", "--mqtt-buffer", MqttKey::path},
        {"buffer_mb", "--mqtt-buffer-mb", MqttKey::number},
        {"reconnect_max", "--mqtt-reconnect-max", MqttKey::number},
        {"writes", "--mqtt-writes", MqttKey::flag},
        // Sparkplug B instead of the JSON north: the group, each line an edge node.
        {"sparkplug", "--sparkplug", MqttKey::text},
        {"device_name", "--device-name", MqttKey::text},
        {"primary_host", "--primary-host", MqttKey::text},
    };
    return keys;
}

namespace {

// Thrown by the readers and caught in Parse. It does not derive from std::exception, so a handler
// for that type would not take it: the readers must run beneath Parse.
struct Failure {
    Where at;
    std::string what;
};

// Makes text from the file fit for a one-line message: control characters become '?', and what
// goes past 80 bytes is cut and marked with "...". The cast matters where char is signed: without
// it the bytes of UTF-8 letters would be negative, fall below 0x20 and turn into '?' as well.
std::string Quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out + (s.size() > 80 ? "...'" : "'");
}

// A table of the file with the path of its key, the keys it knows and the
// ones it has taken, so that a misspelt key is refused where it stands.
class Tab {
public:
    Tab(const toml::table& t, std::string path, const std::string& file) : t_(t), path_(std::move(path)), file_(file) {}

    // The full name of a key for messages: "baud" in the table "line[2]" gives "line[2].baud". The
    // root table has an empty path, so its keys stand alone.
    std::string Path(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

    Where At(const toml::source_region& r, std::string_view key) const {
        return {file_, static_cast<unsigned>(r.begin.line), static_cast<unsigned>(r.begin.column), Path(key)};
    }
    // The place of the table itself, for a key that is missing and so has no position of its own.
    Where Here() const {
        return {file_, static_cast<unsigned>(t_.source().begin.line), static_cast<unsigned>(t_.source().begin.column),
                path_};
    }
    // Never returns, so callers may use the node as the checked type right after the test that
    // guards this call.
    [[noreturn]] void Fail(const toml::node& n, std::string_view key, std::string what) const {
        throw Failure{At(n.source(), key), std::move(what)};
    }

    // Marks the key as taken even when the table lacks it, which does no harm because Done walks
    // only the keys present. Has does not mark: a key that is only tested with Has would still be
    // refused by Done as unknown.
    const toml::node* Get(std::string_view key) {
        used_.insert(std::string(key));
        return t_.get(key);
    }
    bool Has(std::string_view key) const { return t_.contains(key); }

    // A missing key gives an empty string. As an empty value is refused by default, callers can
    // take an empty result to mean that the key was left out. The NUL check matters because TOML
    // can write one as an escape, and C functions would end the text there.
    std::string Str(std::string_view key, bool nonempty = true) {
        const toml::node* n = Get(key);
        if (!n) return {};
        if (!n->is_string()) Fail(*n, key, "expected a string, in quotes");
        std::string s = n->as_string()->get();
        if (nonempty && s.empty()) Fail(*n, key, "empty: leave the key out instead");
        if (s.find('\0') != std::string::npos) Fail(*n, key, "a NUL character in the text");
        return s;
    }

    // No value means the key was left out, which keeps it apart from a given 0.
    std::optional<unsigned> Uint(std::string_view key, unsigned long long lo, unsigned long long hi) {
        const toml::node* n = Get(key);
        if (!n) return std::nullopt;
        return UintOf(*n, key, lo, hi);
    }
    // Takes the node rather than the key, so it also serves list elements, whose own position then
    // goes into the message. The result is narrowed to unsigned, so hi must not exceed 0xFFFFFFFF.
    unsigned UintOf(const toml::node& n, std::string_view key, unsigned long long lo, unsigned long long hi) const {
        if (!n.is_integer())
            Fail(n, key, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        const std::int64_t v = n.as_integer()->get();
        // The sign is tested before the casts, since -1 would become 18446744073709551615 as an
        // unsigned long long.
        if (v < 0 || static_cast<unsigned long long>(v) < lo || static_cast<unsigned long long>(v) > hi)
            Fail(n, key, "bad value " + std::to_string(v) + ": expected " + std::to_string(lo) + " to " + std::to_string(hi));
        return static_cast<unsigned>(v);
    }

    // A missing key reads as false. Where the difference counts, the caller asks Has or Get first,
    // as ReadLine does for sim and echo.
    bool Bool(std::string_view key) {
        const toml::node* n = Get(key);
        if (!n) return false;
        if (!n->is_boolean()) Fail(*n, key, "expected true or false");
        return n->as_boolean()->get();
    }

    // Every key of the table that nothing took is a mistake.
    void Done(std::string_view known) const {
        // Must run after the last read of the table, or good keys are refused. The text in known
        // only fills the message; what decides is the set of keys that Get has recorded.
        for (auto&& [k, v] : t_) {
            if (used_.count(std::string(k.str()))) continue;
            throw Failure{At(k.source(), k.str()), "unknown key (known here: " + std::string(known) + ")"};
        }
    }

    const toml::table& Table() const { return t_; }
    const std::string& File() const { return file_; }

private:
    // The table and the file name are held by reference: the parsed root and the name given to
    // Parse must outlive each Tab. The path is a copy of its own.
    const toml::table& t_;
    std::string path_;
    const std::string& file_;
    std::set<std::string> used_;
};

// An array of tables ([[line]]), or nothing.
std::vector<std::pair<const toml::table*, std::string>> Tables(Tab& parent, std::string_view key) {
    // The pointers lead into the parsed document and stay good as long as it does. Paths count
    // from 1, so the second [[line]] is "line[2]" in messages. A missing key gives an empty list,
    // and the caller decides whether that is allowed.
    std::vector<std::pair<const toml::table*, std::string>> out;
    const toml::node* n = parent.Get(key);
    if (!n) return out;
    if (!n->is_array_of_tables())
        parent.Fail(*n, key, "expected tables: write [[" + parent.Path(key) + "]] for each");
    const toml::array& a = *n->as_array();
    for (std::size_t i = 0; i < a.size(); ++i)
        out.emplace_back(a[i].as_table(), parent.Path(key) + "[" + std::to_string(i + 1) + "]");
    return out;
}

// A path from the file, relative to the file's folder.
std::string Resolved(const std::string& file, const std::string& path) {
    // With the file /etc/plc/plc.toml, "../tags/a.csv" becomes /etc/tags/a.csv. The work is done
    // on the text alone, so the target need not exist and links are not followed. A file named
    // without a folder leaves the path as written, relative to the working directory.
    const std::filesystem::path p(path);
    if (p.is_absolute()) return path;
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    return dir.empty() ? path : (dir / p).lexically_normal().string();
}

// The ranges are spelt out, so the outcome does not hang on the locale and bytes of non-ASCII
// letters are refused.
bool GoodName(const std::string& s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// The key must be present in the table, because its node is dereferenced to place the message.
void CheckHostPort(Tab& t, std::string_view key, const std::string& value) {
    std::string host, why;
    unsigned port = 0;
    if (!plchost::SplitHostPort(value, host, port, why))
        t.Fail(*t.Table().get(key), key,
               "bad address " + Quoted(value) + ": expected HOST:PORT, e.g. 127.0.0.1:5020 or [::1]:5020");
}

// A device as the system names it: symbolic links (/dev/serial/by-id/...)
// followed where the device exists, so that two names of one port compare
// equal; a COM port by its number, whatever its case or \\.\ prefix.
std::string DevicePath(const std::string& device) {
    // The copy without the prefix serves only the COM test: "\\.\com3" becomes "com3" and then
    // "COM3". More than three characters are asked for, so a bare "COM" is treated as an ordinary
    // path. Other names go on to the file system as they were written.
    std::string d = device;
    if (d.rfind("\\\\.\\", 0) == 0) d.erase(0, 4);
    if (d.size() > 3 && (d[0] == 'C' || d[0] == 'c') && (d[1] == 'O' || d[1] == 'o') && (d[2] == 'M' || d[2] == 'm') &&
        std::all_of(d.begin() + 3, d.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return "COM" + d.substr(3);
    std::error_code ec;
    // The weak form accepts a device that is not plugged in: the part of the path that exists is
    // resolved and the rest is kept. If even that fails, the path is only tidied as text, so the
    // comparison still has something to work on.
    const std::filesystem::path p = std::filesystem::weakly_canonical(device, ec);
    return ec ? std::filesystem::path(device).lexically_normal().string() : p.string();
}

bool SameDevice(const std::string& a, const std::string& b) { return DevicePath(a) == DevicePath(b); }

// Whether two listen addresses take the same port: equal addresses, or a
// wildcard beside any address of its family. [::] also takes IPv4 where the
// system makes IPv6 sockets dual-stack (Linux by default), so it clashes
// with every address. Port 0 picks a free port each time and never clashes.
bool Overlap(const std::string& a, const std::string& b) {
    std::string ha, hb, why;
    unsigned pa = 0, pb = 0;
    // An address that cannot be split never counts as a clash. The callers pass addresses that
    // CheckHostPort has already accepted.
    if (!plchost::SplitHostPort(a, ha, pa, why) || !plchost::SplitHostPort(b, hb, pb, why)) return false;
    if (pa == 0 || pa != pb) return false;
    const auto address = [](std::string h, asio::ip::address& out) {
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        if (h == "localhost") h = "127.0.0.1";  // as the gateway binds it
        asio::error_code ec;
        out = asio::ip::make_address(h, ec);
        if (!ec && out.is_v6() && out.to_v6().is_v4_mapped())
            out = asio::ip::make_address_v4(asio::ip::v4_mapped, out.to_v6());
        return !ec;
    };
    asio::ip::address x, y;
    // Host names are not looked up here. If either side is not a literal address the texts are
    // compared, so a name and the address it stands for do not count as a clash.
    if (!address(ha, x) || !address(hb, y)) return ha == hb;
    if (x == y) return true;
    const auto wildcard = [](const asio::ip::address& v) { return v.is_unspecified(); };
    if (x.is_v6() && wildcard(x)) return true;
    if (y.is_v6() && wildcard(y)) return true;
    return x.is_v4() == y.is_v4() && (wildcard(x) || wildcard(y));
}

// Only the id is required. Its position is kept in s.at, because ReadLine and ReadConfig blame the
// station there for a double id or one outside the routed units. A timeout or retry count left out
// stays without a value.
void ReadStation(Tab& t, Station& s) {
    const toml::node* id = t.Get("id");
    if (!id) throw Failure{t.Here(), "a station needs its id (1 to 247)"};
    s.id = t.UintOf(*id, "id", plchost::modbus::STATION_MIN, plchost::modbus::STATION_MAX);
    s.at = t.At(id->source(), "id");
    s.name = t.Str("name");
    s.timeoutms = t.Uint("timeout_ms", 1, 600000);
    s.tries = t.Uint("retries", 1, 100);
    t.Done("id, name, timeout_ms, retries");
}

// Only the text for Done's message. It has to be kept in step with the reads in ReadLine by hand,
// as nothing compares the two.
constexpr const char* LINE_KEYS =
    "name, serial, tcp, sim, sim_stations, baud, parity, stop, rs485, rts_toggle, rts_delay_before_us, "
    "rts_delay_after_us, echo, timeout_ms, retries, queue, request_deadline_ms, offline_after, backoff_ms, "
    "broadcast_wait_ms, cache_ms, tags, interval_ms, sparkplug_node, station";

void ReadLine(Tab& t, Line& l) {
    const toml::node* name = t.Get("name");
    if (!name) throw Failure{t.Here(), "a line needs a name (letters, digits, _ - .)"};
    l.name = t.Str("name");
    if (!GoodName(l.name))
        t.Fail(*name, "name", "bad name " + Quoted(l.name) + ": letters, digits, _ - and . only, up to 64");
    l.at = t.At(name->source(), "name");

    // Counts the keys that are present, whatever their values, so sim = false counts as well and
    // is refused further down. From here on exactly one of the three keys is there.
    const int links = (t.Has("serial") ? 1 : 0) + (t.Has("tcp") ? 1 : 0) + (t.Has("sim") ? 1 : 0);
    if (links != 1)
        throw Failure{l.at, links ? "choose one transport: serial, tcp or sim" : "no transport: give serial = \"DEVICE\", "
                                                                                 "tcp = \"HOST:PORT\" or sim = true"};
    if (t.Has("serial")) {
        l.line.kind = plchost::LineKind::serial, l.line.address = t.Str("serial");
        l.deviceat = t.At(t.Get("serial")->source(), "serial");
    }
    if (t.Has("tcp")) {
        l.line.kind = plchost::LineKind::rtutcp, l.line.address = t.Str("tcp");
        CheckHostPort(t, "tcp", l.line.address);
    }
    if (t.Has("sim")) {
        l.line.kind = plchost::LineKind::sim;
        if (!t.Bool("sim")) t.Fail(*t.Get("sim"), "sim", "sim = false names no transport: give serial or tcp instead");
    }
    // Each station is checked at its own element, so [1, 2, 2] is refused with the position of the
    // last 2.
    if (const toml::node* s = t.Get("sim_stations")) {
        if (l.line.kind != plchost::LineKind::sim) t.Fail(*s, "sim_stations", "only for sim = true");
        if (!s->is_array() || s->as_array()->empty()) t.Fail(*s, "sim_stations", "expected a list of stations, e.g. [1, 2]");
        std::set<unsigned> seen;
        for (const toml::node& e : *s->as_array()) {
            const unsigned v = t.UintOf(e, "sim_stations", plchost::modbus::STATION_MIN, plchost::modbus::STATION_MAX);
            if (!seen.insert(v).second) t.Fail(e, "sim_stations", "station " + std::to_string(v) + " given twice");
            l.simstations.push_back(v);
        }
    }

    if (const toml::node* b = t.Get("baud")) {
        const unsigned v = t.UintOf(*b, "baud", 1, 0xFFFFFFFFu);
        std::string why;
        if (!plchost::CheckBaud(v, why)) t.Fail(*b, "baud", "bad value " + std::to_string(v) + ": " + why);
        l.line.settings.baud = v;
    }
    if (const toml::node* p = t.Get("parity")) {
        const std::string s = t.Str("parity");
        std::string why;
        // The file's strings are quoted, so its reason is too.
        if (!plchost::CheckParity(s, why)) t.Fail(*p, "parity", "bad value " + Quoted(s) + ": expected \"N\", \"E\" or \"O\"");
        // The first character exists: Str refuses an empty string before CheckParity sees it.
        l.line.settings.parity = s[0];
    }
    if (const std::optional<unsigned> stop = t.Uint("stop", plchost::STOP_BITS_MIN, plchost::STOP_BITS_MAX))
        l.line.settings.stop = *stop;
    // Remembers that the file spoke of these settings at all, which their values cannot show,
    // since a given value may equal the default.
    l.settingsgiven = t.Has("baud") || t.Has("parity") || t.Has("stop");
    plchost::SerialOptions& port = l.line.serial;
    port.rs485 = t.Bool("rs485");
    port.rtsToggle = t.Bool("rts_toggle");
    if (const toml::node* e = t.Get("echo")) {
        port.echo = t.Bool("echo");
        l.echoat = t.At(e->source(), "echo");
    }
    port.rtsDelayBeforeUs = t.Uint("rts_delay_before_us", 0, plchost::RTS_DELAY_MAX_US).value_or(0);
    port.rtsDelayAfterUs = t.Uint("rts_delay_after_us", 0, plchost::RTS_DELAY_MAX_US).value_or(0);
    // Baud, parity and stop also time the replies over TCP and set the
    // simulator's pace; the port's direction control is for a serial port.
    for (const char* k : {"rs485", "rts_toggle", "rts_delay_before_us", "rts_delay_after_us"}) {
        // Looks the key up past Get, as the reads above have already taken it. Presence is what
        // counts, so rs485 = false is put to the same check of the line's kind as true.
        const toml::node* n = t.Table().get(k);
        if (!n) continue;
        std::string why;
        if (!plchost::CheckDirection(l.line.kind, why)) t.Fail(*n, k, why);
        if (!l.directionat.line) l.directionat = t.At(n->source(), k);
    }
    l.timeoutms = t.Uint("timeout_ms", 1, 600000);
    l.tries = t.Uint("retries", 1, 100);
    l.queue = t.Uint("queue", 1, 100000);
    l.deadlinems = t.Uint("request_deadline_ms", 10, 600000);
    l.offlineafter = t.Uint("offline_after", 1, 1000);
    l.backoffms = t.Uint("backoff_ms", 1, 600000);
    l.broadcastms = t.Uint("broadcast_wait_ms", 0, 10000);
    l.cachems = t.Uint("cache_ms", 0, 600000);
    // Must come before interval_ms and sparkplug_node, which both test l.tags to learn whether the
    // line has a tags file.
    if (const toml::node* n = t.Get("tags")) {
        l.tags = Resolved(t.File(), t.Str("tags"));
        l.tagsat = t.At(n->source(), "tags");
    }
    // The pace of serve's scans of the tags; [poll] interval_ms when left out.
    if (const toml::node* n = t.Get("interval_ms")) {
        if (l.tags.empty()) t.Fail(*n, "interval_ms", "the pace of the line's tag scans: give the line its tags file");
        l.intervalms = t.Uint("interval_ms", 0, 86400000);
    }
    if (const toml::node* n = t.Get("sparkplug_node")) {
        l.sparkplugnode = t.Str("sparkplug_node");
        l.sparkplugat = t.At(n->source(), "sparkplug_node");
        if (l.tags.empty()) t.Fail(*n, "sparkplug_node", "the edge node of the line's tags: give the line its tags file");
        if (!GoodName(l.sparkplugnode))
            t.Fail(*n, "sparkplug_node", "bad name " + Quoted(l.sparkplugnode) + ": letters, digits, _ - and . only, up to 64");
    }

    std::set<unsigned> ids;
    for (auto& [tab, path] : Tables(t, "station")) {
        Tab st(*tab, path, t.File());
        Station s;
        ReadStation(st, s);
        if (!ids.insert(s.id).second) throw Failure{s.at, "station " + std::to_string(s.id) + " is listed twice on this line"};
        l.stations.push_back(s);
    }
    // Without sim_stations the simulator answers for the stations listed under the line: ids 3 and
    // 5 give {3, 5}. With none listed it gets station 1, so a simulated line never ends up with an
    // empty list. Ids cannot repeat here, as the loop above refuses doubles.
    if (l.line.kind == plchost::LineKind::sim && l.simstations.empty()) {
        for (const Station& s : l.stations) l.simstations.push_back(s.id);
        if (l.simstations.empty()) l.simstations.push_back(1);
    }
    t.Done(LINE_KEYS);
}

// Needs the complete list of lines in c: names are checked against it, and a listener that names
// no line falls back on the only one.
void ReadListener(Tab& t, Listener& l, const Config& c) {
    const int kinds = (t.Has("modbus_tcp") ? 1 : 0) + (t.Has("rtu_tcp") ? 1 : 0);
    if (kinds != 1)
        throw Failure{t.Here(), kinds ? "one address per listener: modbus_tcp or rtu_tcp"
                                      : "a listener needs its address: modbus_tcp = \"HOST:PORT\" or rtu_tcp = \"HOST:PORT\""};
    const char* key = t.Has("modbus_tcp") ? "modbus_tcp" : "rtu_tcp";
    l.kind = t.Has("modbus_tcp") ? ListenKind::modbus_tcp : ListenKind::rtu_tcp;
    l.address = t.Str(key);
    l.at = t.At(t.Get(key)->source(), key);
    CheckHostPort(t, key, l.address);

    if (const toml::node* n = t.Get("line")) {
        l.line = t.Str("line");
        if (!c.FindLine(l.line)) t.Fail(*n, "line", "no line named " + Quoted(l.line));
    }
    if (const toml::node* u = t.Get("units")) {
        if (!l.line.empty()) t.Fail(*u, "units", "a listener serves one line, or lines by unit id: line or units, not both");
        if (!u->is_table()) t.Fail(*u, "units", "expected a table of unit ranges: [" + t.Path("units") + "] \"1-10\" = \"LINE\"");
        Tab ut(*u->as_table(), t.Path("units"), t.File());
        for (auto&& [k, v] : *u->as_table()) {
            const std::string range(k.str());
            Route r;
            // The range is quoted in the path because it is a key of its own, as in
            // listen[1].units."1-10".
            r.at = ut.At(k.source(), "\"" + range + "\"");
            const std::size_t dash = range.find('-');
            unsigned long long lo = 0, hi = 0;
            // A lone "7" has no dash and is read as 7 to 7; the comma expression copies lo to hi
            // and yields true. "1-10" is split at the dash into 1 and 10.
            const bool ok = dash == std::string::npos
                                ? plchost::ParseDecimal(range, 255, lo) && (hi = lo, true)
                                : plchost::ParseDecimal(range.substr(0, dash), 255, lo) &&
                                      plchost::ParseDecimal(range.substr(dash + 1), 255, hi);
            if (!ok || lo > hi || lo > 255 || hi > 255)
                throw Failure{r.at, "bad unit range " + Quoted(range) + ": expected N or LO-HI, unit ids 0 to 255"};
            r.lo = static_cast<unsigned>(lo), r.hi = static_cast<unsigned>(hi);
            if (!v.is_string()) throw Failure{ut.At(v.source(), "\"" + range + "\""), "expected the name of a line"};
            r.line = v.as_string()->get();
            if (!c.FindLine(r.line)) throw Failure{ut.At(v.source(), "\"" + range + "\""), "no line named " + Quoted(r.line)};
            // Two ranges meet when each begins no later than the other ends. 10-20 against 1-10 is
            // refused, since 10 <= 10 and 1 <= 20; 11-20 passes, since 11 <= 10 fails.
            for (const Route& o : l.units)
                if (r.lo <= o.hi && o.lo <= r.hi)
                    throw Failure{r.at, "units " + range + " overlap units " + std::to_string(o.lo) + "-" +
                                            std::to_string(o.hi) + " of line " + o.line};
            ut.Get(k.str());
            l.units.push_back(r);
        }
        if (l.units.empty()) t.Fail(*u, "units", "names no unit range");
    }
    // Leaving out both keys is fine only while there is a single line to mean. Adding a second
    // line to the file makes such a listener an error rather than a guess.
    if (l.line.empty() && l.units.empty()) {
        if (c.lines.size() != 1)
            throw Failure{l.at, "which line? give line = \"NAME\" or a [" + t.Path("units") + "] table of unit ranges"};
        l.line = c.lines[0].name;
    }

    if (const toml::node* a = t.Get("allow")) {
        if (!a->is_array() || a->as_array()->empty())
            t.Fail(*a, "allow", "expected a list of address ranges, e.g. [\"10.0.0.0/8\", \"::1\"]");
        for (const toml::node& e : *a->as_array()) {
            if (!e.is_string()) t.Fail(e, "allow", "expected an address range in quotes");
            const std::string s = e.as_string()->get();
            std::vector<plchost::Cidr> cidrs;
            std::string why;
            // A comma is refused, so each element holds one range and a message points at the
            // right one. The parsed ranges are dropped: this is only a check, and the text is what
            // the configuration keeps.
            if (s.find(',') != std::string::npos || !plchost::ParseAllow(s, cidrs, why))
                t.Fail(e, "allow", "bad address range " + Quoted(s) + ": expected e.g. 127.0.0.1, 10.0.0.0/8 or ::1/128");
            l.allow.push_back(s);
        }
    }
    l.readonly = t.Bool("read_only");
    t.Done("modbus_tcp, rtu_tcp, line, units, allow, read_only");
}

void ReadMqtt(Tab& t, Config& c) {
    Mqtt m;
    m.at = t.Here();
    // Asked for before the general pass, so that a password gets this advice and not the plain
    // unknown key message. The value itself is not repeated in the text.
    if (const toml::node* p = t.Get("password"))
        t.Fail(*p, "password", "a password stays out of the configuration: put it in a file of its own, "
                               "readable by the service only, and name it with password_file");
    std::string known;
    // Options come out in the order of MqttKeys, not of the file, and at most once each.
    for (const MqttKey& k : MqttKeys()) {
        known += (known.empty() ? "" : ", ") + std::string(k.key);
        const toml::node* n = t.Get(k.key);
        if (!n) continue;
        const Where at = t.At(n->source(), k.key);
        switch (k.kind) {
        case MqttKey::text: m.options.push_back({k.option, t.Str(k.key), at}); break;
        case MqttKey::path: m.options.push_back({k.option, Resolved(t.File(), t.Str(k.key)), at}); break;
        case MqttKey::number: m.options.push_back({k.option, std::to_string(t.UintOf(*n, k.key, 0, 1000000)), at}); break;
        case MqttKey::flag:
            // A flag that is true becomes an option with an empty value. False adds nothing and so
            // equals leaving the key out.
            if (t.Bool(k.key)) m.options.push_back({k.option, "", at});
            break;
        }
    }
    if (!t.Has("url")) throw Failure{m.at, "the MQTT north needs its broker: url = \"mqtt://HOST:PORT\""};
    // The general pass lets numbers run to 1000000; the narrower range of qos is checked here.
    if (const toml::node* q = t.Table().get("qos")) t.UintOf(*q, "qos", 0, 2);
    t.Done(known);
    c.mqtt = m;
}

// Under [mqtt] sparkplug each line with tags is an edge node of the one
// group: two of one name would take each other's births and deaths.
void CheckNodes(const Config& c) {
    const MqttOption* group = c.mqtt ? c.mqtt->Find("--sparkplug") : nullptr;
    std::map<std::string, const Line*> nodes;
    for (const Line& l : c.lines) {
        if (!l.sparkplugnode.empty() && !group)
            throw Failure{l.sparkplugat, "an edge node's name, for Sparkplug: give [mqtt] sparkplug = \"GROUP\""};
        if (!group || l.tags.empty()) continue;
        // emplace leaves an existing entry alone, so on a clash the iterator still leads to the
        // earlier line, which the message names with its position.
        const auto [it, fresh] = nodes.emplace(l.Node(), &l);
        if (!fresh)
            throw Failure{l.sparkplugnode.empty() ? l.at : l.sparkplugat,
                          "line " + l.name + " would be edge node " + Quoted(l.Node()) + " of group " +
                              Quoted(group->value) + ", as line " + it->second->name + " is (" +
                              (it->second->sparkplugnode.empty() ? it->second->at : it->second->sparkplugat).Text() +
                              "): give one of them another sparkplug_node"};
    }
}

// The order is part of the checks: lines before listeners and poll, listeners before the http
// address that is compared with them, and [mqtt] before CheckNodes. Done comes last, when all five
// top-level keys have been asked for.
void ReadConfig(const toml::table& root, const std::string& file, Config& c) {
    Tab t(root, "", file);
    std::set<std::string> names;
    for (auto& [tab, path] : Tables(t, "line")) {
        Tab lt(*tab, path, file);
        Line l;
        ReadLine(lt, l);
        if (!names.insert(l.name).second) throw Failure{l.at, "a second line named " + Quoted(l.name)};
        c.lines.push_back(std::move(l));
    }
    if (c.lines.empty()) throw Failure{{file, 1, 1, "line"}, "no line: the file needs at least one [[line]]"};
    // Two lines on one device would garble each other's frames.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (c.lines[i].line.kind == plchost::LineKind::serial && c.lines[j].line.kind == plchost::LineKind::serial &&
                SameDevice(c.lines[i].line.address, c.lines[j].line.address))
                throw Failure{c.lines[i].deviceat, c.lines[i].line.address + " is the device of line " + c.lines[j].name +
                                                       " too (" + c.lines[j].deviceat.Text() + "): one line per device"};

    for (auto& [tab, path] : Tables(t, "listen")) {
        Tab lt(*tab, path, file);
        Listener l;
        ReadListener(lt, l, c);
        // Compares only with the listeners already accepted, which covers each pair once and puts
        // the blame on the later one.
        for (const Listener& o : c.listeners)
            if (Overlap(l.address, o.address))
                throw Failure{l.at, l.address + " overlaps " + o.address + " (" + o.at.Text() + "): one port, one listener"};
        c.listeners.push_back(std::move(l));
    }
    // A unit id may reach one line only, whichever listener a client takes.
    for (const Listener& l : c.listeners) {
        for (const Route& r : l.units) {
            // Cannot be null: ReadListener has refused routes to lines that do not exist.
            const Line* line = c.FindLine(r.line);
            for (const Station& s : line->stations)
                if (s.id < r.lo || s.id > r.hi)
                    throw Failure{s.at, "station " + std::to_string(s.id) + " of line " + line->name +
                                            " is outside the units " + std::to_string(r.lo) + "-" + std::to_string(r.hi) +
                                            " that " + l.address + " routes to it"};
        }
    }

    if (const toml::node* s = t.Get("serve")) {
        if (!s->is_table()) t.Fail(*s, "serve", "expected a table: [serve]");
        Tab st(*s->as_table(), "serve", file);
        c.serve.http = st.Str("http");
        if (!c.serve.http.empty()) {
            CheckHostPort(st, "http", c.serve.http);
            c.httpat = st.At(st.Table().get("http")->source(), "http");
            for (const Listener& o : c.listeners)
                if (Overlap(c.serve.http, o.address))
                    throw Failure{c.httpat, c.serve.http + " overlaps the listener " + o.address + " (" + o.at.Text() +
                                                "): one port, one listener"};
        }
        c.serve.maxclients = st.Uint("max_clients", 1, 10000);
        c.serve.maxoutstanding = st.Uint("max_outstanding", 1, 1000);
        c.serve.idles = st.Uint("idle_s", 1, 86400);
        st.Done("http, max_clients, max_outstanding, idle_s");
    }
    if (const toml::node* p = t.Get("poll")) {
        if (!p->is_table()) t.Fail(*p, "poll", "expected a table: [poll]");
        Tab pt(*p->as_table(), "poll", file);
        if (const toml::node* n = pt.Get("line")) {
            c.poll.line = pt.Str("line");
            if (!c.FindLine(c.poll.line)) pt.Fail(*n, "line", "no line named " + Quoted(c.poll.line));
        }
        c.poll.intervalms = pt.Uint("interval_ms", 0, 86400000);
        c.poll.backoffms = pt.Uint("backoff_ms", 1, 3600000);
        c.poll.backoffafter = pt.Uint("backoff_after", 1, 1000);
        c.poll.maxgap = pt.Uint("max_gap", 0, plchost::modbus::MAXBLOCKREAD);  // as --max-gap
        if (const toml::node* n = pt.Get("max_request")) {
            // A number and a string are both brought to text, so 120 and "120" go through the same
            // ParseMaxRequest. The compile options it fills are thrown away; only its verdict and
            // the text are used.
            if (n->is_integer()) c.poll.maxrequest = std::to_string(pt.UintOf(*n, "max_request", 1, 2000));
            else c.poll.maxrequest = pt.Str("max_request");
            plchost::CompileOptions co;
            std::string why;
            if (!plchost::ParseMaxRequest(c.poll.maxrequest, co, why)) pt.Fail(*n, "max_request", why);
        }
        pt.Done("line, interval_ms, backoff_ms, backoff_after, max_gap, max_request");
    }
    if (const toml::node* m = t.Get("mqtt")) {
        if (!m->is_table()) t.Fail(*m, "mqtt", "expected a table: [mqtt]");
        Tab mt(*m->as_table(), "mqtt", file);
        ReadMqtt(mt, c);
    }
    CheckNodes(c);
    t.Done("line, listen, serve, poll, mqtt");
}

}  // namespace

// The name in file goes into messages and is the base for relative paths, but nothing is read from
// it here. The result is built aside and moved over at the end, so on false the caller's config is
// unchanged and error says why.
bool Parse(const std::string& text, const std::string& file, Config& config, std::string& error) {
    Config c;
    c.file = file;
    try {
        // The root has to live through ReadConfig, because the Tabs and the nodes they hand out
        // refer into it.
        const toml::table root = toml::parse(text, file);
        ReadConfig(root, file, c);
    } catch (const toml::parse_error& e) {
        error = file + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
                ": " + std::string(e.description());
        return false;
    } catch (const Failure& f) {
        error = f.at.Text() + ": " + f.what;
        return false;
    }
    config = std::move(c);
    return true;
}

bool Load(const std::string& path, Config& config, std::string& error) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        error = path + ": no such file";
        return false;
    }
    // Checked before opening, because opening a named pipe to read would wait until something
    // opens it for writing. Symbolic links are followed, so a link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(st)) {
        error = path + ": not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Asks for one byte more than is allowed: a file of exactly MAX_BYTES fits, and the extra byte
    // shows that a file is larger without reading the rest of it. A shorter file ends the read
    // early, which is normal, and gcount gives the true length.
    std::string text(MAX_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_BYTES) {
        error = path + ": larger than " + std::to_string(MAX_BYTES >> 10) + " KiB; no configuration is";
        return false;
    }
    return Parse(text, path, config, error);
}

}  // namespace plcconfig
