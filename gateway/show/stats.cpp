/*
 * Collects counters, latencies and recent errors in Monitor and rations journal messages in
 * Journal. Monitor hands its own clock to its Journal, so both run on the same time, and Fill
 * copies its figures into a Snapshot under one lock.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/line/transport.h"

namespace plcgw {

const LineSnapshot* Snapshot::Line(const std::string& name) const {
    for (const LineSnapshot& l : lines)
        if (l.name == name) return &l;
    return nullptr;
}

Journal::Journal(Sink sink, const Clock* clock, unsigned limit, std::uint64_t windowus)
    : sink_(std::move(sink)), clock_(clock ? *clock : SteadyClock()), limit_(limit), windowus_(windowus) {
    if (!sink_) sink_ = [](const std::string& text) { std::fprintf(stderr, "plcrtu serve: %s\n", text.c_str()); };
}

// A window is closed by the next message after it, not by a timer. With a limit of 5, eight
// messages in a window suppress three; the next, 90 s after the window began, first reports
// "suppressed 3 messages in the last 90 s". The sink runs under the lock, so it must not call Say
// on this journal.
void Journal::Say(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t now = clock_.Now();
    auto found = windows_.find(key);
    if (found == windows_.end()) found = windows_.emplace(key, Window{now, 0, 0}).first;
    Window& w = found->second;
    if (now - w.start >= windowus_) {
        if (w.suppressed)
            sink_(key + ": suppressed " + std::to_string(w.suppressed) + " messages in the last " +
                  std::to_string((now - w.start) / 1000000) + " s");
        w = Window{now, 0, 0};
    }
    if (w.said < limit_) {
        ++w.said;
        sink_(text);
    } else {
        ++w.suppressed;
    }
}

Monitor::Monitor(const Clock* clock)
    : clock_(clock ? *clock : SteadyClock()), start_(clock_.Now()), journal_(nullptr, &clock_) {}

// Error releases the monitor's lock before the journal takes its own.
void Monitor::Change(const std::string& key, const std::string& text) {
    Error(text);
    journal_.Say(key, text);
}

void Monitor::Latency(std::uint64_t us) {
    std::lock_guard<std::mutex> lock(mu_);
    latency_.Add(us);
}

void Monitor::Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back({clock_.Now() - start_, text});
    while (errors_.size() > ERROR_LOG) errors_.pop_front();
}

void Monitor::Fill(Snapshot& s) const {
    std::lock_guard<std::mutex> lock(mu_);
    s.counters = counters_;
    s.p50 = latency_.Percentile(50);
    s.p90 = latency_.Percentile(90);
    s.p99 = latency_.Percentile(99);
    s.samples = latency_.Size();
    s.errors.assign(errors_.begin(), errors_.end());
    s.now = clock_.Now();
    s.uptime = s.now - start_;
}

}  // namespace plcgw
