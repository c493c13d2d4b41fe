// The north of a scanned line, JSON or Sparkplug B behind one interface: poll
// --mqtt feeds one from its loop, serve one a line from the line's scan. The
// scan hands it each request and scan and lets it run the writes that came
// from MQTT between scans; the rest (the connection, the buffer, the
// payloads) is north/'s.
#ifndef PLCRTU_TOOL_NORTH_SINK_H
#define PLCRTU_TOOL_NORTH_SINK_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "gateway/line/counters.h"
#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/session/session.h"
#include "north/mqtt_client.h"

namespace plctool {

struct NorthText {
    std::string url, topic, statustopic, line, qos, clientid, user, passwordfile, passwordenv;
    std::string ca, cert, key, integrity, buffer, buffermb, reconnectmax;
    bool retain = false, writes = false;
    bool Given() const { return !url.empty(); }
};

void AddNorthOptions(CLI::App& command, NorthText& t);

// The text field of an option (--mqtt-qos), for a configuration's [mqtt]
// that gives the options by name; null for a flag or an unknown name.
std::string* NorthField(NorthText& t, const std::string& option);
// One option's value, checked as poll checks it on its command line: what
// is wrong, naming the option, or "". Each stands alone, so that a
// configuration file can say which of its keys holds the bad value.
std::string NorthValueError(const std::string& option, const std::string& value);
// What the options say together (a password needs a user, the TLS files
// mqtts://): what is wrong, or "", with the option to blame in option.
std::string NorthTogetherError(const NorthText& t, std::string& option);
// Both checks on every option given; a UsageError naming the bad one.
void CheckNorthText(const NorthText& t);

class NorthSink {
public:
    // A tag's write as the line's owner makes it: its words (a bit: one
    // word, 0 or 1); false with the reason.
    using Writer = std::function<bool(const plchost::Tag& tag, const std::vector<std::uint16_t>& words,
                                      std::string& error)>;
    virtual ~NorthSink() = default;
    virtual void OnRequest(const plchost::Request& q, const plchost::ScanResult& r, bool backoff) = 0;
    virtual void OnScan(const plchost::ScanResult& r) = 0;
    // Between scans, on the scan's thread: the writes asked for since the
    // last call, through write, and what else the north keeps for that
    // thread (Sparkplug's rebirth, history and reconnect).
    virtual void BetweenScans(const Writer& write) = 0;
    // The same with the writes on a session of the caller's own (poll's line).
    void BetweenScans(plchost::Session& session);
    // For the status page and /metrics (any thread).
    virtual plcgw::NorthRow Row() const = 0;
    // What it did, as text (any thread).
    virtual std::string StatsText() const = 0;
    // How long the north's own thread has been busy on one piece of work, 0
    // when it waits (any thread): for the watchdog. A north without a thread
    // of its own (Sparkplug works on the scan's) has none to be stuck.
    virtual std::uint64_t BusyMicros() const { return 0; }
    // A Sparkplug node's bdSeq for its next CONNECT, which the node taking
    // its place after a reload starts from; 0 for the JSON north.
    virtual std::uint64_t NextBdSeq() const { return 0; }
    // offline, then the statistics as text.
    virtual std::string Stop() = 0;
};

// The broker's options both norths share, checked (a UsageError names the
// bad one): the URL, the user with the password from a file or the
// environment, and the TLS files, which only mqtts:// takes.
plcnorth::MqttOptions BrokerOptions(const NorthText& t);

// The store and forward file of a north, name.db in --mqtt-buffer's folder
// (made if need be), and --mqtt-buffer-mb's bound in bytes (otherwise
// without it); a UsageError names a bad one.
std::string BufferFile(const NorthText& t, const std::string& name);
std::uint64_t BufferBytes(const NorthText& t, std::uint64_t otherwise);

// Checks the options (a UsageError names the bad one), opens the buffer and
// starts connecting; the broker need not be there yet.
std::unique_ptr<NorthSink> StartNorth(const NorthText& t, const std::vector<plchost::Tag>& tags);

}  // namespace plctool

#endif
