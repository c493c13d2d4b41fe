// History: the values read while nobody listens (no connection, the primary
// host offline, a device not born yet), kept a device's own, oldest dropped
// past the bound, and sent as historical DDATA, oldest first, before any
// live value of that device.
#include "north/sparkplug.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {


namespace {

constexpr std::size_t HISTORYBATCH = 500;  // metrics of one historical DDATA

}  // namespace

void EdgeNode::Store(std::size_t tag, const Last& l) {
    if (stored_ >= config_.storelimit) {
        // At the bound the oldest value goes, whichever device it is of.
        Device* oldest = nullptr;
        for (Device& d : devices_)
            if (!d.store.empty() && (!oldest || d.store.front().ts < oldest->store.front().ts)) oldest = &d;
        if (oldest) {
            oldest->store.pop_front();
            --stored_;
            ++stats_.dropped;
        }
    }
    Stored s;
    s.tag = tag;
    s.quality = l.have ? l.quality : SpQuality::bad;
    s.isnull = s.quality == SpQuality::bad;
    s.value = l.value;
    s.ts = l.ts;
    devices_[deviceof_[tag]].store.push_back(std::move(s));
    ++stored_;
    ++stats_.stored;
}

// One DDATA per scan (a timestamp), in the order stored; false when the
// client took no more (the rest goes at the next Service).
bool EdgeNode::FlushDevice(Device& d) {
    while (!d.store.empty()) {
        const std::uint64_t ts = d.store.front().ts;
        std::size_t n = 0;
        encoder_.Begin(NowMs(), true, (seq_ + 1) % SEQ_MODULUS);
        for (auto it = d.store.begin(); it != d.store.end() && n < HISTORYBATCH && it->ts == ts; ++it, ++n) {
            MetricOut m;
            m.alias = it->tag + 1;
            m.type = SpTypeOf(tags_[it->tag].format);
            m.timestamp = it->ts;
            m.historical = true;
            m.quality = it->quality;
            m.value = it->isnull ? nullptr : &it->value;
            encoder_.Add(m);
        }
        if (!DataLocked(d, n)) return false;
        stats_.historical += n;
        d.store.erase(d.store.begin(), d.store.begin() + static_cast<std::ptrdiff_t>(n));
        stored_ -= n;
    }
    return true;
}

void EdgeNode::FlushStoreLocked() {
    if (!Live()) return;
    // A device whose station is away keeps its history until its DBIRTH.
    for (Device& d : devices_)
        if (d.born && !FlushDevice(d)) return;
}

}  // namespace plcnorth
