// What the gateway counts: requests and their endings, the line's tries,
// latency percentiles over a bounded window, station health and the last
// errors. Written by the line and the servers, read by the status page, all
// under one lock held briefly.
#ifndef PLCRTU_GATEWAY_STATS_H
#define PLCRTU_GATEWAY_STATS_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plcgw {

// Latencies of the last WINDOW answers, in microseconds.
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
    unsigned long long dropped = 0;      // answers whose connection had gone
    // Line side, over every try.
    unsigned long long frames = 0, tries = 0, timeouts = 0, crcerrors = 0, otherstation = 0, badreply = 0;
    unsigned long long linefailures = 0, reopens = 0;
};

struct StationHealth {
    std::uint8_t station = 0;
    bool offline = false;
    unsigned consecutive = 0;  // requests in a row that got no answer
    unsigned long long requests = 0, answers = 0, exceptions = 0, noanswer = 0, skipped = 0;
    unsigned backoffms = 0;       // while offline: the wait between probes
    std::uint64_t nextprobe = 0;  // while offline: when the next request may go out as a probe (NowMicros)
};

struct ErrorEntry {
    std::uint64_t at = 0;  // microseconds since the gateway started
    std::string text;
};

// A copy of everything the status page shows.
struct Snapshot {
    std::string line;       // the line's name
    bool lineopen = false;
    std::string lineerror;  // why the line is down, when it is
    std::vector<std::string> listeners;
    Counters counters;
    unsigned queuedepth = 0, queuemax = 0, queuelimit = 0;
    unsigned clients = 0, clientlimit = 0;
    std::uint64_t p50 = 0, p90 = 0, p99 = 0;  // microseconds, from request received to answer ready
    std::size_t samples = 0;
    std::vector<StationHealth> stations;  // those asked for so far
    std::vector<ErrorEntry> errors;       // newest last
    std::uint64_t uptime = 0;             // microseconds
    bool readonly = false;
};

constexpr std::size_t ERROR_LOG = 20;

// The shared counters, the latency window and the error log.
class Monitor {
public:
    Monitor();
    template <typename F>
    void Update(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(counters_);
    }
    void Latency(std::uint64_t us);
    void Error(const std::string& text);
    // Fills the counters, the latencies and the errors of a snapshot.
    void Fill(Snapshot& s) const;
    std::uint64_t Started() const { return start_; }

private:
    mutable std::mutex mu_;
    Counters counters_;
    LatencyWindow latency_;
    std::deque<ErrorEntry> errors_;
    std::uint64_t start_;
};

}  // namespace plcgw

#endif
