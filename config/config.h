// The plant's configuration file, in TOML: the lines with their transports
// and serial settings, the stations with their timeouts and tries, the
// listeners and their guards, the tag files, the status page, the poller and
// the MQTT north. Read once, checked whole, and handed to `serve`, `poll` and
// `check-config` as plain values; a wrong file is refused with
// FILE:LINE:COLUMN and the key. A line's transport and settings are the
// host library's line description, at the tool's defaults where the file
// is silent; every other value the file leaves out stays unset
// (std::optional, empty strings), so that the command line can override
// the file and the programs' own defaults fill the rest.
#ifndef PLCRTU_CONFIG_CONFIG_H
#define PLCRTU_CONFIG_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/line/line_description.h"

namespace plcconfig {

// Where a value stands in the file, for the messages of the programs that
// use it later (a tag file that does not load, a port that does not bind).
struct Where {
    std::string file;
    unsigned line = 0, column = 0;
    std::string key;  // the key's path: line[2].station[1].timeout_ms
    // "plant.toml:12:3: line[2].baud"
    std::string Text() const;
};

struct Station {
    unsigned id = 0;  // 1 to 247
    std::string name;
    std::optional<unsigned> timeoutms;
    std::optional<unsigned> tries;  // "retries", as --retries: tries per frame
    Where at;
};

struct Line {
    std::string name;
    // The transport and its settings, described as the tool's options and
    // the C interface's line string describe a line. What the file leaves
    // out keeps the description's defaults, which are the tool's.
    plchost::LineDescription line;
    bool settingsgiven = false;         // baud, parity or stop given
    std::vector<unsigned> simstations;  // sim: the simulated stations (default: the stations listed, else 1)
    std::optional<unsigned> timeoutms, tries;  // the line's default for its stations
    std::optional<unsigned> queue, deadlinems, offlineafter, backoffms, broadcastms, cachems;
    std::string tags;  // a tag file for poll, as its path resolves from the config's folder
    std::optional<unsigned> intervalms;  // serve's scans of the tags; unset: [poll] interval_ms
    std::string sparkplugnode;  // its Sparkplug edge node's name; empty: the line's name
    std::vector<Station> stations;
    // echoat: the echo key, where it is given; directionat: the first of
    // rs485, rts_toggle and the RTS delays given.
    Where at, tagsat, deviceat, echoat, directionat;
    Where sparkplugat;  // the sparkplug_node key

    // The edge node the line is under [mqtt] sparkplug.
    const std::string& Node() const { return sparkplugnode.empty() ? name : sparkplugnode; }
};

enum class ListenKind { modbus_tcp, rtu_tcp };

// Unit ids lo to hi of a shared listener go to a line.
struct Route {
    unsigned lo = 0, hi = 0;
    std::string line;
    Where at;
};

struct Listener {
    ListenKind kind = ListenKind::modbus_tcp;
    std::string address;       // HOST:PORT
    std::string line;          // the line this listener serves alone, or empty
    std::vector<Route> units;  // or the lines by unit id
    std::vector<std::string> allow;  // address ranges, each checked; empty: every address
    bool readonly = false;
    Where at;
};

struct Serve {
    std::string http;  // HOST:PORT of the status page and /metrics
    std::optional<unsigned> maxclients, maxoutstanding, idles;
};

struct Poll {
    std::string line;  // the line poll reads; default the only one
    std::optional<unsigned> intervalms, backoffms, backoffafter, maxgap;
    std::string maxrequest;  // "64" or "64,2=32", as --max-request
};

// The MQTT north as the poll options spell it: each key of [mqtt] is the
// option --mqtt-KEY (url is --mqtt, line_name is --line-name), with its
// value as text, or a flag for a true boolean. A password never stands in
// the file: password_file names the file that holds it.
struct MqttOption {
    std::string option, value;  // value "" for a flag
    Where at;                   // the key's own place in the file
};
struct Mqtt {
    std::vector<MqttOption> options;
    Where at;

    // The option the table gives (--sparkplug), or null.
    const MqttOption* Find(const std::string& option) const;
};

struct Config {
    std::string file;
    std::vector<Line> lines;
    std::vector<Listener> listeners;
    Serve serve;
    Where httpat;
    Poll poll;
    std::optional<Mqtt> mqtt;

    const Line* FindLine(const std::string& name) const;
};

// The keys of [mqtt] and the options they stand for.
struct MqttKey {
    const char* key;
    const char* option;
    enum Kind { text, number, flag, path } kind;
};
const std::vector<MqttKey>& MqttKeys();

// Reads and checks a file. The file is refused unless it is a regular file
// of at most MAX_BYTES. On error returns false and says
// "FILE:LINE:COLUMN: KEY: what is wrong".
constexpr std::size_t MAX_BYTES = 1 << 20;
bool Load(const std::string& path, Config& config, std::string& error);
// The same for text already read; file names it in messages and is the
// folder relative paths start from.
bool Parse(const std::string& text, const std::string& file, Config& config, std::string& error);

}  // namespace plcconfig

#endif
