// What a line counts, and what it tells whoever watches it: the counters by
// kind, the latencies, each station's health and the line's part of a
// snapshot. The line fills these under its lock; the servers keep their own
// Counters; what the gateway shows (show/) reads them. Nothing here knows of
// the pages that show them.
#ifndef PLCRTU_GATEWAY_LINE_COUNTERS_H
#define PLCRTU_GATEWAY_LINE_COUNTERS_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plcgw {

// Latencies of the last WINDOW answers, in microseconds, for percentiles.
class LatencyWindow {
public:
    static constexpr std::size_t WINDOW = 4096;
    void Add(std::uint64_t us);
    // The p-th percentile (0 to 100) of the window; 0 when empty.
    std::uint64_t Percentile(double p) const;
    std::size_t Size() const { return filled_; }

private:
    std::array<std::uint64_t, WINDOW> ring_{};
    std::size_t next_ = 0, filled_ = 0;
};

// Every latency since the start in fixed buckets, cumulative as Prometheus
// wants them: counts[i] holds the answers that took at most BOUNDS_US[i];
// count is all of them (the +Inf bucket), sum_us their total.
struct Histogram {
    static constexpr std::array<std::uint64_t, 12> BOUNDS_US = {
        500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
    std::array<unsigned long long, BOUNDS_US.size()> counts{};
    unsigned long long count = 0;
    unsigned long long sum_us = 0;
    void Add(std::uint64_t us);
};

// Counts by kind. The servers count what they decide themselves (framing,
// admission, requests no line gets); each line counts what it carries. A
// snapshot's totals add them up.
struct Counters {
    // Client side.
    unsigned long long connections = 0;  // accepted and served
    unsigned long long refused = 0;      // turned away: --allow, or too many connections
    unsigned long long badheader = 0;    // closed for a malformed MBAP header
    unsigned long long idleclosed = 0;   // closed for idling or not reading answers
    unsigned long long requests = 0;     // requests received
    unsigned long long answers = 0;      // normal answers sent back
    unsigned long long exceptions = 0;   // exception answers of every kind
    unsigned long long gateway = 0;      // of those, decided by the gateway (01 03 06 0A 0B) without a controller's word
    unsigned long long busy = 0;         // exception 06: the queue was full
    unsigned long long broadcasts = 0;   // unit 0 writes sent with no answer awaited
    unsigned long long dropped = 0;      // requests not carried out: their client had gone
    unsigned long long deadline = 0;     // requests not carried out: their deadline had passed in the queue, or would have
    unsigned long long unreachable = 0;  // of those, answered 0B at once: the queue ahead held more than their deadline
    unsigned long long offline = 0;      // answered 0B at once: their station was offline
    unsigned long long coalesced = 0;    // answered from a transaction another client's identical read started
    unsigned long long cached = 0;       // answered from a read at most --cache-ms old
    // Line side, over every try.
    unsigned long long frames = 0, tries = 0, timeouts = 0, crcerrors = 0, otherstation = 0, badreply = 0;
    unsigned long long linefailures = 0, reopens = 0;

    void Add(const Counters& o);
};

// A station as the line knows it. unknown: asked, but no exchange has ended
// yet; online: its last exchange got an answer; failing: its last requests
// got none, not yet enough to give up on it; offline: given up on, probed
// once per backoff interval, answered 0B meanwhile.
enum class StationState { unknown, online, failing, offline };
const char* StationStateName(StationState s);

struct StationHealth {
    std::uint8_t station = 0;
    StationState state = StationState::unknown;
    bool offline = false;
    unsigned consecutive = 0;  // requests in a row that got no answer
    unsigned long long requests = 0, answers = 0, exceptions = 0, noanswer = 0, skipped = 0;
    unsigned long long deadline = 0, coalesced = 0, cached = 0;
    // Failed tries by kind, as the line's own counters count them.
    unsigned long long timeouts = 0, crcerrors = 0, otherstation = 0, badreply = 0;
    unsigned backoffms = 0;       // while offline: the wait between probes
    std::uint64_t nextprobe = 0;  // while offline: when the next request may go out as a probe (NowMicros)
    std::uint64_t lastanswer = 0; // NowMicros of the last answer, 0: never
    Histogram latency;            // answers the controller gave, from request received to answer ready
};

enum class LineState { open, down };

// A tag serve scans on a line, as the status page shows it.
struct TagRow {
    std::string name;
    unsigned station = 0;
    std::string value;    // as the tool prints it; "" when there is none (bad, or not read yet)
    std::string unit;
    std::string quality;  // good, bad, stale, or "not read" before its first scan
    std::string error;    // why it is bad or stale
    std::int64_t agems = -1;  // since its value was read; -1: never read
};

// The north of a line's tags: the MQTT client and its store and forward buffer.
struct NorthRow {
    bool on = false;  // the line's tags go north
    bool connected = false;
    unsigned long long published = 0;  // acknowledged by the broker
    unsigned long long waiting = 0;    // in the buffer, memory and file
    unsigned long long dropped = 0;    // dropped at the buffer's bound, ever
    unsigned long long refused = 0;    // refused by the broker
};

// One line's part of a snapshot.
struct LineSnapshot {
    std::string name;
    LineState state = LineState::down;
    std::string error;            // why the line is down, when it is
    std::vector<std::string> listeners;  // the listeners that reach it ("modbus-tcp 127.0.0.1:5020 units 1-10")
    Counters counters;
    unsigned queuedepth = 0, queuemax = 0, queuelimit = 0;
    std::uint64_t p50 = 0, p90 = 0, p99 = 0;  // microseconds, from request received to answer ready
    std::size_t samples = 0;
    Histogram latency;
    std::vector<StationHealth> stations;  // those asked for so far
    std::map<unsigned, std::string> configured;  // the stations the configuration names: id, name ("" for none)
    std::uint64_t heartbeat = 0;  // NowMicros when the line's loop last came round; a stuck line stops it
    bool busy = false;            // a request is on the line now
    std::uint64_t busysince = 0;  // NowMicros when that request went to the line
    bool scanned = false;         // serve scans tags on the line
    std::vector<TagRow> tags;
    NorthRow north;
};

// What a line tells the gateway beyond its counters: the errors and state
// changes for the error log and the journal, every answer's latency for the
// process-wide percentiles. The gateway's Monitor is the one in the product.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void Latency(std::uint64_t us) = 0;
    virtual void Error(const std::string& text) = 0;
    // A state change: in the error log, and said in the journal under key.
    virtual void Change(const std::string& key, const std::string& text) = 0;
};

}  // namespace plcgw

#endif
