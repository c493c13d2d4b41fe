#include "north/store.h"

#include <algorithm>

namespace plcnorth {

Store::~Store() {
    if (!journal_.IsOpen()) return;
    // The delivered rows go; what was added and not written is not kept
    // (a clean stop writes it first), and seq goes on past it.
    Write(false);
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> db(dbm_);
    journal_.SaveMeta(nextseq_, dropped_, reporteddrops_);
}

plchost::Error Store::Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_)
        return plchost::Fail(plchost::Kind::refused, 0,
                             "buffer " + (path.empty() ? std::string("in memory") : path) +
                                 ": this store is open already (" + (path_.empty() ? "in memory" : path_) + ")");
    opened_ = true;
    maxbytes_ = maxbytes;
    memorybytes_ = std::min(memorybytes, maxbytes);
    if (path.empty()) return plchost::Error{};
    path_ = path;
    // No other thread has the store yet: dbm_ is not needed.
    Journal::Contents c;
    c.nextseq = nextseq_;
    c.dropped = dropped_;
    c.reported = reporteddrops_;
    plchost::Error e = journal_.Open(path, c);
    if (!e.ok()) return e;
    nextseq_ = c.nextseq;
    dropped_ = c.dropped;
    reporteddrops_ = c.reported;
    // Rows that were no message are counted as dropped, so the subscribers
    // hear of the gap in seq they leave.
    if (c.damaged) {
        dropped_ += c.damaged;
        news_.push_back("buffer " + path + ": " + std::to_string(c.damaged) + " damaged row" +
                        (c.damaged == 1 ? "" : "s") +
                        " (no topic, no payload or a bad seq or qos) skipped and counted as dropped");
    }
    diskrows_ = c.rows;
    diskbytes_ = c.bytes;
    nextseq_ = std::max(nextseq_, c.maxseq + 1);
    lastseq_ = nextseq_ - 1;
    // Every row is past the window, to be read back; none: the window
    // covers the file.
    cursor_ = diskrows_ ? 0 : lastseq_;
    e = journal_.SaveMeta(nextseq_, dropped_, reporteddrops_);
    if (!e.ok()) journal_.Close();
    return e;
}

void Store::MemoryBound(std::uint64_t bound) {
    while (memorysize_ > bound && memory_.size() > 1) {
        memorysize_ -= memory_.begin()->second.Bytes();
        memory_.erase(memory_.begin());
        ++dropped_;
    }
}

// Under mutex_: rows the file refused go out from memory, bounded by its share.
void Store::ToMemory(std::vector<StoredMessage>& rows) {
    for (StoredMessage& m : rows) {
        m.ondisk = false;
        memorysize_ += m.Bytes();
        memory_.emplace(m.seq, std::move(m));
    }
    rows.clear();
    MemoryBound(memorybytes_);
}

bool Store::KeepLocked(StoredMessage&& m) {
    if (!journal_.IsOpen()) {
        // Memory only: the bound is the memory's, oldest out first.
        memorysize_ += m.Bytes();
        memory_.emplace(m.seq, std::move(m));
        MemoryBound(maxbytes_);
        return false;
    }
    pendingbytes_ += m.Bytes();
    pending_.push_back(std::move(m));
    // Whoever added never wrote: past the memory share it is written now.
    return pendingbytes_ > memorybytes_;
}

plchost::Error Store::Spill() { return Write(true); }

// Under mutex_, once a write is committed: the front run is gone from the
// file, and rows of bytes are in it.
void Store::Committed(const FrontRun& front, std::uint64_t rows, std::uint64_t bytes) {
    PopFront(front);
    diskrows_ += rows;
    diskbytes_ += bytes;
    spilled_ += rows;
}

// A write without the bound to keep (the common case) runs its SQL without
// mutex_, so Next, Done and Again on the network thread do not wait for a
// transaction: the batch is taken out of pending_, written under dbm_, and
// memory follows once it is committed. Only writers pop the window's front
// (writer_ keeps them one at a time), and the slots it pops are delivered or
// gone, which nothing else touches. At the bound the whole write runs under
// mutex_ (WriteLocked), as choosing what to drop needs the window still.
plchost::Error Store::Write(bool pending) {
    if (!journal_.IsOpen()) return plchost::Error{};
    std::lock_guard<std::mutex> writer(writer_);
    std::unique_lock<std::mutex> lock(mutex_);
    const FrontRun front = Front();
    const bool write = pending && !pending_.empty();
    if (!write && !front.rows) return WriteLocked(pending);  // pops what is gone, no SQL
    const std::uint64_t after = diskbytes_ - front.bytes + (write ? pendingbytes_ : 0) - outbytes_;
    if (after > maxbytes_) {
        std::lock_guard<std::mutex> db(dbm_);
        return WriteLocked(pending);
    }
    std::vector<StoredMessage> batch;
    if (write) {
        batch.swap(spare_);
        batch.swap(pending_);
        pendingbytes_ = 0;
    }
    const std::uint64_t newlast = write ? std::max(lastseq_, batch.back().seq) : lastseq_;
    const std::uint64_t dropped = dropped_, reported = reporteddrops_;
    lock.unlock();
    std::uint64_t addbytes = 0;
    plchost::Error e;
    {
        std::lock_guard<std::mutex> db(dbm_);
        e = journal_.BeginWrite(front.trimto, batch, addbytes);
        // The next seq is kept whenever rows go: with the newest row deleted
        // the file alone would not know where seq was.
        if (e.ok() && front.rows) e = journal_.SaveMeta(newlast + 1, dropped, reported);
        e = journal_.End(std::move(e));
    }
    lock.lock();
    Took(e);
    if (!e.ok()) {
        ToMemory(batch);
        spare_.swap(batch);
        return e;
    }
    Committed(front, batch.size(), addbytes);
    // Fill may have read the new rows meanwhile (they were committed): those
    // are in the window already.
    const bool covered = cursor_ >= lastseq_;
    lastseq_ = std::max(lastseq_, newlast);
    Admit(batch, covered);
    batch.clear();
    spare_.swap(batch);  // its capacity, for the next batch
    Compact();
    return e;
}

// One transaction: the delivered rows at the window's front deleted, what
// was added written (when pending), the oldest dropped past the bound, and
// the counters kept. Memory follows only once it is committed; a failure
// rolls back and the messages added wait in memory instead.
plchost::Error Store::WriteLocked(bool pending) {
    if (!journal_.IsOpen()) return plchost::Error{};
    const FrontRun front = Front();
    const bool write = pending && !pending_.empty();
    if (!front.rows && !write) {
        PopFront(front);
        Compact();
        return plchost::Error{};
    }
    static const std::vector<StoredMessage> none;
    std::uint64_t addbytes = 0;
    plchost::Error e = journal_.BeginWrite(front.trimto, write ? pending_ : none, addbytes);
    const std::uint64_t after = diskbytes_ - front.bytes + addbytes - outbytes_;
    Victims v;
    if (e.ok() && after > maxbytes_) e = PickVictims(front.pop, after - maxbytes_, v);
    for (std::size_t k = 0; e.ok() && k < v.runs.size(); ++k)
        e = journal_.DropRange(window_[v.runs[k].first].m.seq, window_[v.runs[k].second].m.seq);
    if (e.ok() && v.disklast) e = journal_.DropRange(cursor_ + 1, v.disklast);
    const std::uint64_t newlast = write ? std::max(lastseq_, pending_.back().seq) : lastseq_;
    // The next seq is kept whenever rows go: with the newest row deleted the
    // file alone would not know where seq was.
    if (e.ok() && (front.rows || v.rows)) e = journal_.SaveMeta(newlast + 1, dropped_ + v.drops, reporteddrops_);
    e = journal_.End(std::move(e));
    Took(e);
    if (!e.ok()) {
        if (write) {
            ToMemory(pending_);
            pendingbytes_ = 0;
        }
        return e;
    }
    Committed(front, write ? pending_.size() : 0, addbytes);
    Bury(v);
    const bool covered = cursor_ >= lastseq_ || v.disklast >= lastseq_;
    cursor_ = std::max(cursor_, v.disklast);
    lastseq_ = newlast;
    if (write) {
        Admit(pending_, covered);  // those dropped at the bound just now are below cursor_
        pending_.clear();
        pendingbytes_ = 0;
    }
    Compact();
    return e;
}

// Under mutex_, after a write that ran SQL: a refusal starts a spell
// (said once, with the first refusal's reason); the first commit after
// it ends the spell. A call that had nothing to write is neither.
void Store::Took(const plchost::Error& e) {
    if (e.ok()) {
        refusing_ = false;
        return;
    }
    if (refusing_) return;
    refusing_ = true;
    ++spells_;
    spellerror_ = e.text;
}

// Under mutex_.
void Store::Missed(const plchost::Error& e, bool& failing, const char* what) {
    if (e.ok()) {
        failing = false;
        return;
    }
    ++fileerrors_;
    if (failing) return;
    failing = true;
    news_.push_back(e.text + " (" + what + ")");
}

std::vector<std::string> Store::TakeNews() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> said;
    said.swap(news_);
    const std::string refused =
        spellerror_ +
        " (until the file takes writes again, new messages wait in memory only, bounded by its share, and a kill "
        "would lose them)";
    const char* again = "the buffer's file takes writes again";
    // What was said last is the state the reader knows; spells that began
    // and ended between two calls are folded into one change each way.
    if (saidrefusing_) {
        if (!refusing_ || spells_ != saidspells_) said.push_back(again);
        if (refusing_ && spells_ != saidspells_) said.push_back(refused);
    } else if (spells_ != saidspells_) {
        said.push_back(refused);
        if (!refusing_) said.push_back(again);
    }
    saidrefusing_ = refusing_;
    saidspells_ = spells_;
    return said;
}

plchost::Error Store::TakeNewDrops(std::uint64_t& drops) {
    std::lock_guard<std::mutex> lock(mutex_);
    drops = dropped_ - reporteddrops_;
    if (!drops) return plchost::Error{};
    reporteddrops_ = dropped_;
    plchost::Error e;
    {
        std::lock_guard<std::mutex> db(dbm_);
        e = journal_.SaveMeta(lastseq_ + 1, dropped_, reporteddrops_);
    }
    if (!e.ok()) e.text += ": the count of drops reported is not kept, and a restart may report them again";
    Missed(e, metafailing_, "keeping the count of drops reported");
    return e;
}

}  // namespace plcnorth
