// What the gateway counts, in one structure that the status page, the JSON,
// the metrics and the service's notifier all read: per line its state, its
// queue, its counters by kind and its latency (line/counters.h); per station
// the same again. The lines and the servers write their own parts under their
// own locks; Gateway::Status() copies everything into one Snapshot, safe from
// any thread.
#ifndef PLCRTU_GATEWAY_STATS_H
#define PLCRTU_GATEWAY_STATS_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/health/clock.h"
#include "gateway/line/counters.h"

namespace plcgw {

// The timers read the host side's clock.
using plchost::Clock;
using plchost::SteadyClock;

struct ErrorEntry {
    std::uint64_t at = 0;  // microseconds since the gateway started
    std::string text;
};

// The reloads of the configuration (SIGHUP) since the start.
struct ReloadStats {
    unsigned long long ok = 0, refused = 0;
    std::int64_t lastunixms = 0;  // 0: none yet
    bool lastok = false;
    std::string last;  // what the last one did, or why it was refused
};

// A copy of everything the status page shows.
struct Snapshot {
    std::vector<LineSnapshot> lines;
    std::vector<std::string> listeners;
    Counters counters;  // totals: the servers' own and every line's
    unsigned clients = 0, clientlimit = 0;
    std::uint64_t p50 = 0, p90 = 0, p99 = 0;  // of every line's answers together
    std::size_t samples = 0;
    std::vector<ErrorEntry> errors;  // newest last
    std::uint64_t uptime = 0;        // microseconds
    std::uint64_t now = 0;           // the gateway's clock when the snapshot was taken
    bool readonly = false;
    unsigned long long tracedropped = 0;  // trace lines dropped because their output did not keep up
    ReloadStats reloads;
    // The line called name, or null.
    const LineSnapshot* Line(const std::string& name) const;
};

constexpr std::size_t ERROR_LOG = 20;

// The state changes an operator looks for in the journal (stderr, under
// systemd): a line that fails or opens again, a station that goes offline or
// answers again. Each key (a line, a station of it) says at most limit
// messages a window; past that they are counted, and the next message after
// the window says how many were suppressed, so a flapping line cannot flood
// the journal. Its windows are on the gateway's clock.
class Journal {
public:
    using Sink = std::function<void(const std::string&)>;
    static constexpr unsigned LIMIT = 5;
    static constexpr std::uint64_t WINDOW_US = 60000000;
    // Null sink: stderr, one "plcrtu serve: " line each; null clock: the steady clock.
    explicit Journal(Sink sink = nullptr, const Clock* clock = nullptr, unsigned limit = LIMIT,
                     std::uint64_t windowus = WINDOW_US);
    void Say(const std::string& key, const std::string& text);

private:
    struct Window {
        std::uint64_t start = 0;
        unsigned said = 0;
        unsigned long long suppressed = 0;
    };
    std::mutex mu_;
    Sink sink_;
    const Clock& clock_;
    unsigned limit_;
    std::uint64_t windowus_;
    std::map<std::string, Window> windows_;
};

// The servers' counters, the latency window of every answer and the error
// log, shared by every thread under one lock held briefly.
class Monitor : public Recorder {
public:
    // Null clock: the steady clock.
    explicit Monitor(const Clock* clock = nullptr);
    template <typename F>
    void Update(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(counters_);
    }
    void Latency(std::uint64_t us) override;
    void Error(const std::string& text) override;
    void Change(const std::string& key, const std::string& text) override;
    // Fills the server counters, the latencies and the errors of a snapshot.
    void Fill(Snapshot& s) const;
    std::uint64_t Started() const { return start_; }

private:
    mutable std::mutex mu_;
    Counters counters_;
    LatencyWindow latency_;
    std::deque<ErrorEntry> errors_;
    const Clock& clock_;
    std::uint64_t start_;
    Journal journal_;
};

}  // namespace plcgw

#endif
