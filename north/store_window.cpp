// The window: the file's rows that are also in memory, each waiting,
// handed out, done or gone, with the counters that follow them. All of it
// under mutex_; the read-back and the choice of rows past the window at the
// bound under dbm_ too.
#include "north/store.h"

#include <algorithm>

namespace plcnorth {

namespace {

// Rows read back from the file at a time.
constexpr int READAHEAD = 512;
// Delivered rows that make Done delete them on its own, when no write comes
// to take them along (a long replay between two scans).
constexpr std::uint64_t DELETEBATCH = 1024;

}  // namespace

Store::FrontRun Store::Front() const {
    FrontRun f;
    f.pop = head_;
    for (; f.pop < window_.size() && window_[f.pop].state != Row::waiting && window_[f.pop].state != Row::out; ++f.pop) {
        if (window_[f.pop].state == Row::done) {
            f.trimto = window_[f.pop].m.seq;
            ++f.rows;
            f.bytes += window_[f.pop].bytes;
        }
    }
    return f;
}

// Under writer_ and mutex_, once the front run's rows are deleted (or it
// held none).
void Store::PopFront(const FrontRun& front) {
    head_ = front.pop;
    next_ = std::max(next_, head_);
    donecount_ -= front.rows;
    diskrows_ -= front.rows;
    diskbytes_ -= front.bytes;
}

// Chooses the rows that go at the bound until over bytes are gone: first
// delivered rows not deleted yet (behind one still on its way; no drop),
// then the oldest waiting ones, in the window from `from` on and then past
// it. A slot on its way is never chosen: it may yet be delivered, and a drop
// must be a message that never was.
plchost::Error Store::PickVictims(std::size_t from, std::uint64_t over, Victims& v) {
    const auto pass = [&](Row take, Row skip) {
        bool broken = true;
        for (std::size_t i = from; over > 0 && i < window_.size(); ++i) {
            const Slot& s = window_[i];
            if (s.state == Row::out || (s.state != take && s.state != skip && s.state != Row::gone)) {
                broken = true;
                continue;
            }
            if (s.state != take) continue;  // gone, or taken by the first pass: no break in the range
            if (broken) v.runs.emplace_back(i, i);
            else v.runs.back().second = i;
            broken = false;
            ++v.rows;
            v.bytes += s.bytes;
            if (take == Row::waiting) ++v.drops;
            over -= std::min(over, s.bytes);
        }
    };
    pass(Row::done, Row::gone);
    if (over > 0) pass(Row::waiting, Row::done);
    if (over == 0) return plchost::Error{};
    // Every row past the window is waiting: each one dropped is a drop.
    std::uint64_t rows = 0;
    plchost::Error e = journal_.Oldest(cursor_, over, rows, v.bytes, v.disklast);
    v.rows += rows;
    v.drops += rows;
    return e;
}

// Under mutex_, once the drops at the bound are committed: their slots are
// gone, and the counters follow.
void Store::Bury(const Victims& v) {
    for (const auto& r : v.runs) {
        for (std::size_t k = r.first; k <= r.second; ++k) {
            Slot& s = window_[k];
            if (s.state == Row::gone) continue;
            if (s.state == Row::waiting) waitingbytes_ -= s.bytes;
            if (s.state == Row::done) --donecount_;
            s.state = Row::gone;
            s.m.topic = std::string();
            s.m.payload = std::string();
        }
    }
    diskrows_ -= v.rows;
    diskbytes_ -= v.bytes;
    dropped_ += v.drops;
}

// Under mutex_. The rows just written join the window while it covers the
// file (covered: every row up to cursor_ is in it) and memory has room; past
// that they are read back from the file. Rows up to cursor_ are in the
// window already (Fill read them) or gone.
void Store::Admit(std::vector<StoredMessage>& rows, bool covered) {
    if (!covered) return;
    for (StoredMessage& m : rows) {
        if (m.seq <= cursor_) continue;
        if (waitingbytes_ >= memorybytes_) break;
        Slot s;
        s.bytes = m.Bytes();
        s.m = std::move(m);
        s.m.ondisk = true;
        waitingbytes_ += s.bytes;
        cursor_ = s.m.seq;
        window_.push_back(std::move(s));
    }
}

void Store::Compact() {
    if (head_ < 1024 || head_ * 2 < window_.size()) return;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(head_));
    next_ -= head_;
    head_ = 0;
}

// Under mutex_ and dbm_: the next rows past the window, read back.
void Store::FillFromFile() {
    if (!journal_.IsOpen() || cursor_ >= lastseq_) return;
    readback_.clear();
    const plchost::Error e = journal_.Read(cursor_, READAHEAD, readback_);
    for (StoredMessage& m : readback_) {
        Slot s;
        s.m = std::move(m);
        s.bytes = s.m.Bytes();
        waitingbytes_ += s.bytes;
        cursor_ = s.m.seq;
        window_.push_back(std::move(s));
    }
    // A failed read leaves the rest in the file, read again at the next call.
    Missed(e, readfailing_, "reading messages back: they wait in the file, and are read again at the next message");
    // Read to the end: the window covers the file again.
    if (e.ok() && readback_.size() < static_cast<std::size_t>(READAHEAD)) cursor_ = std::max(cursor_, lastseq_);
    readback_.clear();
}

std::size_t Store::Find(std::uint64_t seq) const {
    const auto at = std::lower_bound(window_.begin() + static_cast<std::ptrdiff_t>(head_), window_.end(), seq,
                                     [](const Slot& s, std::uint64_t q) { return s.m.seq < q; });
    return at != window_.end() && at->m.seq == seq ? static_cast<std::size_t>(at - window_.begin()) : window_.size();
}

bool Store::Next(StoredMessage& m, bool write) {
    // Nothing goes out that is not in the file.
    if (write && journal_.IsOpen()) Write(true);  // a refusal: the fallback's and the news's
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::max(next_, head_);
    while (next_ < window_.size() && window_[next_].state != Row::waiting) ++next_;
    if (next_ == window_.size() && journal_.IsOpen()) {
        std::lock_guard<std::mutex> db(dbm_);
        FillFromFile();
        while (next_ < window_.size() && window_[next_].state != Row::waiting) ++next_;
    }
    const bool inwindow = next_ < window_.size();
    if (!inwindow && memory_.empty()) return false;
    // Oldest first, the window's and memory's (the file refused those) alike.
    if (inwindow && (memory_.empty() || window_[next_].m.seq < memory_.begin()->first)) {
        Slot& s = window_[next_++];
        m = std::move(s.m);
        s.m.seq = m.seq;
        s.state = Row::out;
        waitingbytes_ -= s.bytes;
        ++outrows_;
        outbytes_ += s.bytes;
        return true;
    }
    m = std::move(memory_.begin()->second);
    memorysize_ -= m.Bytes();
    memory_.erase(memory_.begin());
    m.ondisk = false;
    return true;
}

void Store::Done(const StoredMessage& m) {
    if (!m.ondisk || !journal_.IsOpen()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t i = Find(m.seq);
        if (i == window_.size() || window_[i].state != Row::out) return;
        window_[i].state = Row::done;
        --outrows_;
        outbytes_ -= window_[i].bytes;
        // The row goes with the next write (once a request while polling);
        // without one for long (a replay between scans) it goes on its own.
        if (++donecount_ < DELETEBATCH) return;
    }
    Write(false);
}

void Store::Again(const StoredMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (m.ondisk && journal_.IsOpen()) {
        // Back in its slot, waiting again: every row up to the cursor is in
        // the window, and one on its way is never dropped nor deleted.
        const std::size_t i = Find(m.seq);
        if (i == window_.size() || window_[i].state != Row::out) return;
        Slot& s = window_[i];
        s.m = m;
        s.state = Row::waiting;
        waitingbytes_ += s.bytes;
        --outrows_;
        outbytes_ -= s.bytes;
        next_ = std::min(next_, i);
        return;
    }
    memorysize_ += m.Bytes();
    memory_.emplace(m.seq, m);
}

StoreStats Store::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreStats s;
    s.memory = memory_.size() + pending_.size();
    s.disk = diskrows_ - outrows_;
    s.diskbytes = diskbytes_ - outbytes_;
    s.onway = outrows_;
    s.dropped = dropped_;
    s.spilled = spilled_;
    s.fileerrors = fileerrors_;
    return s;
}

}  // namespace plcnorth
