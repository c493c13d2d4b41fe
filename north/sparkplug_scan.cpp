// Report by exception: after each scan, a station's changed metrics (past
// their deadband, or of another quality) in one DDATA, and a station's
// DBIRTH or DDEATH as its answers come and go. What cannot go out now goes
// to the history (sparkplug_history.cpp).
#include <map>

#include "north/sparkplug.h"
#include "north/report_by_exception.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {

using plchost::ScanResult;
using plchost::StationState;

bool EdgeNode::Changed(std::size_t tag, const Last& l) const {
    const SpQuality q = l.have ? l.quality : SpQuality::bad;
    // Sparkplug reports by exception always: without a deadband, on any change.
    Deadband d;
    d.has = true;
    d.band = north_[tag].deadband;
    d.percent = north_[tag].deadbandpercent;
    return IsNews(d, l.published, q == l.pubquality, q == SpQuality::good, l.pubvalue, l.value);
}

// The DDATA of d the encoder holds, of n metrics: false when the client did
// not take it (its seq is not used).
bool EdgeNode::DataLocked(const Device& d, std::size_t n) {
    if (!Publish(Topic("DDATA", d.name), encoder_.Finish())) return false;
    NextSeq();
    ++stats_.ddata;
    stats_.metrics += n;
    return true;
}

void EdgeNode::Scan(const ScanResult& r) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = static_cast<std::uint64_t>(r.unixms);
    std::map<unsigned, StationState> state;
    for (const plchost::StationReport& s : r.stations) state[s.station] = s.state;
    for (std::size_t i = 0; i < tags_.size() && i < r.readings.size(); ++i) {
        const plchost::TagReading& g = r.readings[i];
        if (!g.fresh) continue;  // its scan class was not due: nothing new
        Last& l = last_[i];
        const std::uint64_t at = g.unixms > 0 ? static_cast<std::uint64_t>(g.unixms) : now;
        if (g.ok()) {
            l.have = true;
            l.value = g.value;
            l.ts = at;
            l.quality = SpQuality::good;
        } else if (state[tags_[i].station] != StationState::ok && l.have) {
            l.quality = SpQuality::stale;  // the station did not answer: the last good value, with its time
        } else {
            l.quality = SpQuality::bad;
            l.have = false;
            l.ts = at;
        }
    }
    for (Device& d : devices_) {
        const StationState s = state.count(d.station) ? state[d.station] : StationState::ok;
        d.offline = s == StationState::backoff;
        if (s == StationState::ok) d.answered = true;
        if (Live()) {
            if (d.offline) {
                if (d.born) DeviceDeathLocked(d, now);
                continue;
            }
            if (!d.born) {
                if (d.answered) DeviceBirthLocked(d, now);
                continue;
            }
        }
        if (d.offline || !d.answered) continue;
        std::vector<std::size_t> changed;
        for (std::size_t i : d.tags)
            if (Changed(i, last_[i])) changed.push_back(i);
        if (changed.empty()) continue;
        // In order behind the history: live data waits while the store is not empty.
        const bool live = Live() && d.born && d.store.empty();
        bool sent = false;
        if (live) {
            encoder_.Begin(NowMs(), true, (seq_ + 1) % SEQ_MODULUS);
            MetricOut m;
            for (std::size_t i : changed) {
                MetricFor(i, last_[i], false, m);
                encoder_.Add(m);
            }
            sent = DataLocked(d, changed.size());
        }
        for (std::size_t i : changed) {
            Last& l = last_[i];
            if (!sent) Store(i, l);
            Published(l);
        }
    }
    FlushStoreLocked();
}

}  // namespace plcnorth
