#include "north/store.h"

#include <algorithm>

namespace plcnorth {

Store::~Store() {
    if (!journal_.IsOpen()) return;
    // The delivered rows go; what was added and not written is not kept
    // (a clean stop writes it first), and seq goes on past it.
    std::string error;
    Write(error, false);
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> db(dbm_);
    journal_.SaveMeta(nextseq_, dropped_, reporteddrops_);
}

bool Store::Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxbytes_ = maxbytes;
    memorybytes_ = std::min(memorybytes, maxbytes);
    if (path.empty()) return true;
    path_ = path;
    // No other thread has the store yet: dbm_ is not needed.
    Journal::Contents c;
    c.nextseq = nextseq_;
    c.dropped = dropped_;
    c.reported = reporteddrops_;
    if (!journal_.Open(path, c, error)) return false;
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
    if (!journal_.SaveMeta(nextseq_, dropped_, reporteddrops_)) {
        error = "buffer " + path + ": " + journal_.DbError();
        journal_.Close();
        return false;
    }
    return true;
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

bool Store::Spill(std::string& error) { return Write(error, true); }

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
bool Store::Write(std::string& error, bool pending) {
    if (!journal_.IsOpen()) return true;
    std::lock_guard<std::mutex> writer(writer_);
    std::unique_lock<std::mutex> lock(mutex_);
    const FrontRun front = Front();
    const bool write = pending && !pending_.empty();
    if (!write && !front.rows) return WriteLocked(error, pending);  // pops what is gone, no SQL
    const std::uint64_t after = diskbytes_ - front.bytes + (write ? pendingbytes_ : 0) - outbytes_;
    if (after > maxbytes_) {
        std::lock_guard<std::mutex> db(dbm_);
        return WriteLocked(error, pending);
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
    bool ok;
    {
        std::lock_guard<std::mutex> db(dbm_);
        ok = journal_.BeginWrite(front.trimto, batch, addbytes);
        // The next seq is kept whenever rows go: with the newest row deleted
        // the file alone would not know where seq was.
        if (ok && front.rows) ok = journal_.SaveMeta(newlast + 1, dropped, reported);
        ok = journal_.End(ok, error);
    }
    lock.lock();
    Took(ok, error);
    if (!ok) {
        lasterror_ = error;
        ToMemory(batch);
        spare_.swap(batch);
        return false;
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
    return true;
}

// One transaction: the delivered rows at the window's front deleted, what
// was added written (when pending), the oldest dropped past the bound, and
// the counters kept. Memory follows only once it is committed; a failure
// rolls back and the messages added wait in memory instead.
bool Store::WriteLocked(std::string& error, bool pending) {
    if (!journal_.IsOpen()) return true;
    const FrontRun front = Front();
    const bool write = pending && !pending_.empty();
    if (!front.rows && !write) {
        PopFront(front);
        Compact();
        return true;
    }
    static const std::vector<StoredMessage> none;
    std::uint64_t addbytes = 0;
    bool ok = journal_.BeginWrite(front.trimto, write ? pending_ : none, addbytes);
    const std::uint64_t after = diskbytes_ - front.bytes + addbytes - outbytes_;
    Victims v;
    if (ok && after > maxbytes_) ok = PickVictims(front.pop, after - maxbytes_, v);
    for (std::size_t k = 0; ok && k < v.runs.size(); ++k)
        ok = journal_.DropRange(window_[v.runs[k].first].m.seq, window_[v.runs[k].second].m.seq);
    if (ok && v.disklast) ok = journal_.DropRange(cursor_ + 1, v.disklast);
    const std::uint64_t newlast = write ? std::max(lastseq_, pending_.back().seq) : lastseq_;
    // The next seq is kept whenever rows go: with the newest row deleted the
    // file alone would not know where seq was.
    if (ok && (front.rows || v.rows)) ok = journal_.SaveMeta(newlast + 1, dropped_ + v.drops, reporteddrops_);
    ok = journal_.End(ok, error);
    Took(ok, error);
    if (!ok) {
        lasterror_ = error;
        if (write) {
            ToMemory(pending_);
            pendingbytes_ = 0;
        }
        return false;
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
    return true;
}

// Under mutex_, after a write that ran SQL: a refusal starts a spell
// (said once, with the first refusal's reason); the first commit after
// it ends the spell. A call that had nothing to write is neither.
void Store::Took(bool ok, const std::string& error) {
    if (ok) {
        refusing_ = false;
        return;
    }
    if (refusing_) return;
    refusing_ = true;
    ++spells_;
    spellerror_ = error;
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

std::uint64_t Store::TakeNewDrops() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t n = dropped_ - reporteddrops_;
    reporteddrops_ = dropped_;
    std::lock_guard<std::mutex> db(dbm_);
    if (n) journal_.SaveMeta(lastseq_ + 1, dropped_, reporteddrops_);
    return n;
}

std::string Store::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lasterror_;
}

}  // namespace plcnorth
