/*
 * Keeps latencies in two forms, a ring of recent samples that is ranked on demand and running
 * bucket counts, and sums counters field by field. Nothing here locks, so the caller must keep an
 * Add from overlapping a read.
 */
#include "counters.h"

#include <algorithm>
#include <cmath>

namespace plcgw {

void LatencyWindow::Add(std::uint64_t us) {
    ring_[next_] = us;
    next_ = (next_ + 1) % WINDOW;
    if (filled_ < WINDOW) ++filled_;
}

std::uint64_t LatencyWindow::Percentile(double p) const {
    if (filled_ == 0) return 0;
    // Until the ring wraps, the filled slots are the first ones; the copy lets nth_element reorder
    // without disturbing the ring.
    std::vector<std::uint64_t> v(ring_.begin(), ring_.begin() + static_cast<long>(filled_));
    // Nearest rank: the smallest value with at least p percent at or below it.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(filled_)));
    // p = 0 gives rank 0, which would underflow the index below; 90 over 15 samples gives rank 14,
    // index 13.
    if (rank < 1) rank = 1;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(rank - 1), v.end());
    return v[rank - 1];
}

void Histogram::Add(std::uint64_t us) {
    // 3000 us raises the 5000 bucket and every larger one; past the last bound only count and
    // sum_us grow.
    for (std::size_t i = 0; i < BOUNDS_US.size(); ++i)
        if (us <= BOUNDS_US[i]) ++counts[i];
    ++count;
    sum_us += us;
}

void Counters::Add(const Counters& o) {
    // A counter missing from this list is silently left out of the totals.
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

}  // namespace plcgw
