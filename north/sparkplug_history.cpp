// History: the values read while nobody listens (no connection, the primary
// host offline, a device not born yet), kept a device's own, oldest dropped
// past the bound, and sent as historical DDATA, oldest first, before any
// live value of that device. With a file, the history is also a row each
// in the same SQLite store the JSON north uses, so that it outlives the
// poller and comes back into the devices' stores at the next start.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "north/sparkplug.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {

using sparkplug::Say;

namespace {

constexpr std::size_t HISTORYBATCH = 500;  // metrics of one historical DDATA

// A row's payload: "metric\tquality\tts\tkind\tvalue", kind n (a number,
// as %.17g), s (text, to the end: a text may hold tabs) or x (null). The
// topic is the device's name, so a metric is found again by both names
// after a restart with the same tag file.
std::string Row(const std::string& metric, SpQuality q, std::uint64_t ts, bool isnull, const plchost::Value& v) {
    std::string r = metric + "\t" + std::to_string(static_cast<int>(q)) + "\t" + std::to_string(ts) + "\t";
    if (isnull) return r + "x\t";
    if (v.isstring) return r + "s\t" + v.text;
    char num[40];
    std::snprintf(num, sizeof num, "%.17g", v.number);
    return r + "n\t" + num;
}

bool ParseRow(const std::string& row, std::string& metric, SpQuality& q, std::uint64_t& ts, bool& isnull,
              plchost::Value& v) {
    std::size_t at[4];
    std::size_t from = 0;
    for (std::size_t& a : at) {
        a = row.find('\t', from);
        if (a == std::string::npos) return false;
        from = a + 1;
    }
    metric = row.substr(0, at[0]);
    const std::string qs = row.substr(at[0] + 1, at[1] - at[0] - 1), tss = row.substr(at[1] + 1, at[2] - at[1] - 1);
    const std::string kind = row.substr(at[2] + 1, at[3] - at[2] - 1), value = row.substr(at[3] + 1);
    if (qs.size() != 1 || qs[0] < '0' || qs[0] > '2' || tss.empty() ||
        tss.find_first_not_of("0123456789") != std::string::npos || tss.size() > 19)
        return false;
    q = static_cast<SpQuality>(qs[0] - '0');
    ts = std::strtoull(tss.c_str(), nullptr, 10);
    isnull = kind == "x";
    v = plchost::Value{};
    if (kind == "s") {
        v.isstring = true;
        v.text = value;
    } else if (kind == "n") {
        char* end = nullptr;
        v.number = std::strtod(value.c_str(), &end);
        if (value.empty() || *end) return false;
    } else if (!isnull) {
        return false;
    }
    return true;
}

}  // namespace

bool EdgeNode::OpenHistory(std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (journalopen_ || config_.bufferpath.empty()) return true;
    const plchost::Error opened = journal_.Open(config_.bufferpath, config_.bufferbytes, config_.memorybytes);
    if (!opened.ok()) {
        error = "the history's file: " + opened.text;
        return false;
    }
    journalopen_ = true;
    for (const std::string& line : journal_.TakeNews()) Say("history: " + line);
    // Every row is handed out now and done when its value leaves the store,
    // so the file's queue never hands out a row twice.
    unsigned long back = 0, unknown = 0;
    StoredMessage m;
    while (journal_.Next(m)) {
        std::string metric;
        Stored st;
        const bool ok = ParseRow(m.payload, metric, st.quality, st.ts, st.isnull, st.value);
        const auto t = ok ? byname_.find(m.topic + '\0' + metric) : byname_.end();
        if (t == byname_.end()) {
            // Not a metric of this tag file (or not a row of ours): nothing to send it as.
            ++unknown;
            journal_.Done(m);
            continue;
        }
        st.tag = t->second;
        st.seq = m.seq;
        st.bytes = m.Bytes();
        journalout_[m.seq] = m.ondisk;
        while ((stored_ >= config_.storelimit || journalbytes_ + st.bytes > config_.bufferbytes) && DropOldestLocked()) {
        }
        journalbytes_ += st.bytes;
        devices_[deviceof_[st.tag]].store.push_back(std::move(st));
        ++stored_;
        ++back;
    }
    if (back) Say("history: " + std::to_string(back) + " values from the last run, sent as history once a host listens");
    if (unknown) Say("history: " + std::to_string(unknown) + " values of metrics this tag file does not have, dropped");
    journaldirty_ = unknown > 0;
    WriteHistoryLocked();
    return true;
}

void EdgeNode::FinishedLocked(const Stored& s) {
    const std::uint64_t seq = s.seq;
    if (!journalopen_ || seq == 0) return;
    journaldirty_ = true;
    journalbytes_ -= std::min<std::uint64_t>(journalbytes_, s.bytes);
    const auto it = journalout_.find(seq);
    if (it == journalout_.end()) {
        journalgone_.insert(seq);
        return;
    }
    StoredMessage m;
    m.seq = seq;
    m.ondisk = it->second;
    journalout_.erase(it);
    journal_.Done(m);
}

void EdgeNode::WriteHistoryLocked() {
    if (!journalopen_ || !journaldirty_) return;
    journaldirty_ = false;
    // A refusal (the rows then wait in memory) is among the store's news.
    journal_.Spill();
    for (const std::string& line : journal_.TakeNews()) Say("history: " + line);
    // Hand out what was written, so that the file's queue holds no row
    // waiting: each is done by its seq when its value leaves the store.
    StoredMessage m;
    while (journal_.Next(m, false)) {
        if (journalgone_.erase(m.seq)) journal_.Done(m);
        else journalout_[m.seq] = m.ondisk;
    }
}

bool EdgeNode::DropOldestLocked() {
    // At the bound the oldest value goes, whichever device it is of.
    Device* oldest = nullptr;
    for (Device& d : devices_)
        if (!d.store.empty() && (!oldest || d.store.front().ts < oldest->store.front().ts)) oldest = &d;
    if (!oldest) return false;
    FinishedLocked(oldest->store.front());
    oldest->store.pop_front();
    --stored_;
    ++stats_.dropped;
    return true;
}

void EdgeNode::Store(std::size_t tag, const Last& l) {
    Stored s;
    s.tag = tag;
    s.quality = l.have ? l.quality : SpQuality::bad;
    s.isnull = s.quality == SpQuality::bad;
    s.value = l.value;
    s.ts = l.ts;
    Device& d = devices_[deviceof_[tag]];
    std::string row;
    if (journalopen_) {
        row = Row(tags_[tag].name, s.quality, s.ts, s.isnull, s.value);
        s.bytes = d.name.size() + row.size();
    }
    // At either bound (values, or the file's bytes) the oldest go first.
    while ((stored_ >= config_.storelimit || (journalopen_ && journalbytes_ + s.bytes > config_.bufferbytes)) &&
           DropOldestLocked()) {
    }
    if (journalopen_) {
        s.seq = journal_.Add(d.name, [&](std::uint64_t) { return std::move(row); }, 0, false);
        journalbytes_ += s.bytes;
        journaldirty_ = true;
    }
    d.store.push_back(std::move(s));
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
        for (std::size_t i = 0; i < n; ++i) FinishedLocked(d.store[i]);
        d.store.erase(d.store.begin(), d.store.begin() + static_cast<std::ptrdiff_t>(n));
        stored_ -= n;
    }
    return true;
}

void EdgeNode::FlushStoreLocked() {
    if (Live()) {
        // A device whose station is away keeps its history until its DBIRTH.
        for (Device& d : devices_)
            if (d.born && !FlushDevice(d)) break;
    }
    WriteHistoryLocked();
}

}  // namespace plcnorth
