/*
 * Gathers counts, latencies and messages as they happen and copies them into a Snapshot on
 * request. Monitor guards its counters, latency window and error log with one mutex. Journal
 * limits how often messages under one key reach its sink, with a mutex of its own.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/line/transport.h"

namespace plcgw {

void LatencyWindow::Add(std::uint64_t us) {
    ring_[next_] = us;
    next_ = (next_ + 1) % WINDOW;
    // Until the ring is full the used slots are the first filled_ ones, which Percentile relies
    // on.
    if (filled_ < WINDOW) ++filled_;
}

// Sorts only as far as needed, on a copy, so the ring keeps its order. With five samples p50 gives
// rank 3 (2.5 rounded up), the third smallest.
std::uint64_t LatencyWindow::Percentile(double p) const {
    if (filled_ == 0) return 0;
    std::vector<std::uint64_t> v(ring_.begin(), ring_.begin() + static_cast<long>(filled_));
    // Nearest rank: the smallest value with at least p percent at or below it.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(filled_)));
    // p = 0 gives rank 0, and rank - 1 would wrap.
    if (rank < 1) rank = 1;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(rank - 1), v.end());
    return v[rank - 1];
}

void Histogram::Add(std::uint64_t us) {
    // Buckets are cumulative: a sample counts in each bucket whose bound it does not exceed. One
    // above all bounds shows only in count and sum_us.
    for (std::size_t i = 0; i < BOUNDS_US.size(); ++i)
        if (us <= BOUNDS_US[i]) ++counts[i];
    ++count;
    sum_us += us;
}

// Sums through this list of members, so a new counter must be added here or it is left out.
void Counters::Add(const Counters& o) {
    unsigned long long Counters::*const all[] = {
        &Counters::connections, &Counters::refused,   &Counters::badheader,    &Counters::idleclosed,
        &Counters::requests,    &Counters::answers,   &Counters::exceptions,   &Counters::gateway,
        &Counters::busy,        &Counters::broadcasts, &Counters::dropped,     &Counters::deadline,   &Counters::unreachable,
        &Counters::offline,     &Counters::coalesced, &Counters::cached,       &Counters::frames,
        &Counters::tries,       &Counters::timeouts,  &Counters::crcerrors,    &Counters::otherstation,
        &Counters::badreply,    &Counters::linefailures, &Counters::reopens};
    for (auto m : all) this->*m += o.*m;
}

const char* StationStateName(StationState s) {
    switch (s) {
    case StationState::unknown: return "unknown";
    case StationState::online: return "online";
    case StationState::failing: return "failing";
    case StationState::offline: return "offline";
    }
    return "?";
}

// The pointer leads into this snapshot's lines and is valid only while they stay unchanged.
const LineSnapshot* Snapshot::Line(const std::string& name) const {
    for (const LineSnapshot& l : lines)
        if (l.name == name) return &l;
    return nullptr;
}

Journal::Journal(Sink sink, Clock clock, unsigned limit, std::uint64_t windowus)
    : sink_(std::move(sink)), clock_(std::move(clock)), limit_(limit), windowus_(windowus) {
    if (!sink_) sink_ = [](const std::string& text) { std::fprintf(stderr, "plcrtu serve: %s\n", text.c_str()); };
    if (!clock_) clock_ = [] { return plchost::NowMicros(); };
}

// With limit_ 3, ten messages in one window pass three and count seven; the count is told when the
// same key next speaks after the window. The sink runs under mu_, so it must not call Say on this
// journal.
void Journal::Say(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t now = clock_();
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

Monitor::Monitor() : start_(plchost::NowMicros()) {}

// The error log gets each change, even one the journal suppresses.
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
    errors_.push_back({plchost::NowMicros() - start_, text});
    while (errors_.size() > ERROR_LOG) errors_.pop_front();
}

// One lock covers all the copying, so counters, percentiles and errors belong to the same moment.
void Monitor::Fill(Snapshot& s) const {
    std::lock_guard<std::mutex> lock(mu_);
    s.counters = counters_;
    s.p50 = latency_.Percentile(50);
    s.p90 = latency_.Percentile(90);
    s.p99 = latency_.Percentile(99);
    s.samples = latency_.Size();
    s.errors.assign(errors_.begin(), errors_.end());
    s.now = plchost::NowMicros();
    s.uptime = s.now - start_;
}

}  // namespace plcgw
