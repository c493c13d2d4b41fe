#include "north/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace plcnorth {

namespace {

// Rows read back from the file at a time.
constexpr int READAHEAD = 512;
// Delivered rows that make Done delete them on its own, when no write comes
// to take them along (a long replay between two scans).
constexpr std::uint64_t DELETEBATCH = 1024;

std::string Blob(sqlite3_stmt* s, int col) {
    const void* p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Store::~Store() {
    if (!db_) return;
    {
        // The delivered rows go; what was added and not written is not kept
        // (a clean stop writes it first), and seq goes on past it.
        std::string error;
        Write(error, false);
        std::lock_guard<std::mutex> lock(mutex_);
        std::lock_guard<std::mutex> db(dbm_);
        SaveMeta(nextseq_, dropped_);
    }
    for (sqlite3_stmt* s : {begin_, commit_, rollback_, insert_, trim_, droprange_, tail_, fill_, meta_})
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

// Why a write to the file failed, as the operating system sees it: SQLite's
// "disk I/O error" alone does not tell a full disk from a size limit or a
// read-only mount, and its errno is not always kept (a short write leaves
// none), so the file's system and the process's limit are looked at.
std::string Store::Cause() const {
    struct statvfs fs {};
    if (statvfs(path_.c_str(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) return "the file system is read-only";
        if ((geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0) return "the disk is full";
    }
    rlimit lim{};
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        std::uint64_t biggest = 0;
        for (const char* ext : {"", "-wal"}) {
            struct stat st {};
            if (stat((path_ + ext).c_str(), &st) == 0 && st.st_size > 0)
                biggest = std::max(biggest, static_cast<std::uint64_t>(st.st_size));
        }
        // Within a batch of the limit: the write that failed would have passed it.
        if (biggest + (1u << 20) >= lim.rlim_cur)
            return "the file is at the process's file size limit, " + std::to_string(lim.rlim_cur) +
                   " bytes (ulimit -f, systemd's LimitFSIZE=)";
    }
    return std::string();
}

// The connection's last error, without "buffer: ", with its cause where
// the operating system gives one.
std::string Store::DbError() const {
    const int primary = sqlite3_extended_errcode(db_) & 0xff;
    std::string why = sqlite3_errmsg(db_);
    if (primary != SQLITE_IOERR && primary != SQLITE_FULL && primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY)
        return why;
    const int sys = sqlite3_system_errno(db_);
    // Permission denied at open is the folder's or the file's, said as it is.
    if (primary == SQLITE_READONLY || sys == EROFS || ((sys == EACCES || sys == EPERM) && primary != SQLITE_CANTOPEN))
        return "the file is read-only (" + why + (sys ? ": " + std::generic_category().message(sys) : "") + ")";
    if (sys) return why + ": " + std::generic_category().message(sys);
    if (primary == SQLITE_CANTOPEN) return why;
    const std::string cause = Cause();
    return cause.empty() ? why : why + ": " + cause;
}

bool Store::Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        sqlite3_free(msg);  // the same text as the connection's
        error = DbError();
        return false;
    }
    return true;
}

bool Store::Prepare(sqlite3_stmt*& s, const char* sql, std::string& error) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        error = DbError();
        return false;
    }
    return true;
}

// One step of a statement that returns no rows, reset for its next use;
// the error (sqlite3_errmsg) stays until the next call.
bool Store::Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        dberror_ = "buffer: " + DbError();
        sqlite3_reset(s);
        return false;
    }
    sqlite3_reset(s);
    return true;
}

bool Store::Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxbytes_ = maxbytes;
    memorybytes_ = std::min(memorybytes, maxbytes);
    if (path.empty()) return true;
    path_ = path;
    const auto fail = [&](const std::string& why) {
        error = why;
        for (sqlite3_stmt* s : {begin_, commit_, rollback_, insert_, trim_, droprange_, tail_, fill_, meta_})
            sqlite3_finalize(s);
        begin_ = commit_ = rollback_ = insert_ = trim_ = droprange_ = tail_ = fill_ = meta_ = nullptr;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    };
    // NOMUTEX: dbm_ keeps the connection to one thread at a time (Open runs
    // before any other thread has the store).
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite's errno is its last try's (a read-only open after the
        // create was denied), so a folder that is not ours is asked itself.
        const std::size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (access(path.c_str(), F_OK) != 0 && access(dir.c_str(), W_OK | X_OK) != 0)
            return fail("buffer " + path + ": cannot create it: the folder " + dir +
                        " is not writable by this user (" + std::generic_category().message(errno) + ")");
        return fail("buffer " + path + ": cannot open it: " + (db_ ? DbError() : "out of memory"));
    }
    // SQLite opens a file it may not write read-only without a word, and
    // the first write would then fail as a bare "disk I/O error".
    if (sqlite3_db_readonly(db_, "main") == 1)
        return fail("buffer " + path +
                    " is read-only: every message is written to it before it goes out (make it writable, or "
                    "point the buffer at a folder of the poller's own)");
    sqlite3_busy_timeout(db_, 0);
    // WAL, and a commit that reaches the operating system before the call
    // returns (NORMAL): a killed poller loses nothing it committed; a power
    // cut can lose the last commits (FULL would sync each one, at a cost on
    // every request). EXCLUSIVE: a second poller on the same file is
    // refused instead of sharing its seq. secure_delete FAST: Debian's
    // default (ON) zeroes every delivered row at a cost in writes; the file
    // is the poller's own (0700), its values are not secrets.
    const bool ok = Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "PRAGMA secure_delete=FAST;"
                         "CREATE TABLE IF NOT EXISTS msg(seq INTEGER PRIMARY KEY, topic BLOB NOT NULL,"
                         " payload BLOB NOT NULL, qos INTEGER NOT NULL, retain INTEGER NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                         "BEGIN IMMEDIATE; COMMIT;",
                         error) &&
                    Prepare(begin_, "BEGIN", error) && Prepare(commit_, "COMMIT", error) &&
                    Prepare(rollback_, "ROLLBACK", error) &&
                    Prepare(insert_, "INSERT OR REPLACE INTO msg(seq, topic, payload, qos, retain) VALUES (?1, ?2, ?3, ?4, ?5)",
                            error) &&
                    Prepare(trim_, "DELETE FROM msg WHERE seq <= ?1", error) &&
                    Prepare(droprange_, "DELETE FROM msg WHERE seq BETWEEN ?1 AND ?2", error) &&
                    Prepare(tail_, "SELECT seq, LENGTH(topic) + LENGTH(payload) FROM msg WHERE seq > ?1 ORDER BY seq",
                            error) &&
                    Prepare(fill_, "SELECT seq, topic, payload, qos, retain FROM msg WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                            error) &&
                    Prepare(meta_, "INSERT INTO meta(k, v) VALUES ('nextseq', ?1), ('dropped', ?2), ('reported', ?3)"
                                   " ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                            error);
    if (!ok) {
        if (error.find("locked") != std::string::npos) return fail("buffer " + path + " is in use by another poller");
        return fail("buffer " + path + ": " + error);
    }
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT k, v FROM meta WHERE typeof(k) = 'text' AND typeof(v) = 'integer'", -1, &s,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(s, 0);
                const std::string k = text ? reinterpret_cast<const char*>(text) : "";
                const auto v = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(s, 1), 0));
                if (k == "nextseq") nextseq_ = std::max<std::uint64_t>(v, 1);
                else if (k == "dropped") dropped_ = reporteddrops_ = v;
                else if (k == "reported") reporteddrops_ = v;
            }
        }
        sqlite3_finalize(s);
    }
    // A damaged file (a torn disk, a hand's edit, a schema of another
    // version without its NOT NULLs) can hold rows that are no message:
    // they go, counted as dropped, so the subscribers hear of the gap in
    // seq they leave and nothing downstream is handed a row of nothing.
    {
        char* msg = nullptr;
        if (sqlite3_exec(db_,
                         "DELETE FROM msg WHERE seq <= 0 OR typeof(topic) NOT IN ('blob', 'text') OR LENGTH(topic) = 0"
                         " OR typeof(payload) NOT IN ('blob', 'text') OR LENGTH(payload) = 0"
                         " OR typeof(qos) != 'integer' OR qos NOT IN (0, 1, 2) OR typeof(retain) != 'integer'",
                         nullptr, nullptr, &msg) != SQLITE_OK) {
            sqlite3_free(msg);
            return fail("buffer " + path + ": " + DbError());
        }
        const auto damaged = static_cast<std::uint64_t>(sqlite3_changes(db_));
        if (damaged) {
            dropped_ += damaged;
            news_.push_back("buffer " + path + ": " + std::to_string(damaged) + " damaged row" +
                            (damaged == 1 ? "" : "s") +
                            " (no topic, no payload or a bad seq or qos) skipped and counted as dropped");
        }
    }
    std::uint64_t maxseq = 0;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT COUNT(*), COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0), COALESCE(MAX(seq), 0)"
                               " FROM msg",
                               -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            diskrows_ = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
            diskbytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
            maxseq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
        }
        sqlite3_finalize(s);
    }
    nextseq_ = std::max(nextseq_, maxseq + 1);
    lastseq_ = nextseq_ - 1;
    // Every row is past the window, to be read back; none: the window
    // covers the file.
    cursor_ = diskrows_ ? 0 : lastseq_;
    if (!SaveMeta(nextseq_, dropped_)) return fail("buffer " + path + ": " + DbError());
    return true;
}

bool Store::SaveMeta(std::uint64_t nextseq, std::uint64_t dropped) { return SaveMeta(nextseq, dropped, reporteddrops_); }

// Under dbm_ (or mutex_ with nothing else writing): the counters as given, so
// that a write running without mutex_ keeps the ones it took under it.
bool Store::SaveMeta(std::uint64_t nextseq, std::uint64_t dropped, std::uint64_t reported) {
    if (!db_) return true;
    sqlite3_bind_int64(meta_, 1, static_cast<sqlite3_int64>(nextseq));
    sqlite3_bind_int64(meta_, 2, static_cast<sqlite3_int64>(dropped));
    sqlite3_bind_int64(meta_, 3, static_cast<sqlite3_int64>(reported));
    return Step(meta_);
}

bool Store::InsertRow(const StoredMessage& m) {
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.seq));
    sqlite3_bind_blob(insert_, 2, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, m.qos);
    sqlite3_bind_int(insert_, 5, m.retain ? 1 : 0);
    return Step(insert_);
}

void Store::MemoryBound(std::uint64_t bound) {
    while (memorysize_ > bound && memory_.size() > 1) {
        memorysize_ -= memory_.begin()->second.Bytes();
        memory_.erase(memory_.begin());
        ++dropped_;
    }
}

bool Store::KeepLocked(StoredMessage&& m) {
    if (!db_) {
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

// Under mutex_. The front run of delivered and dropped slots: every row up
// to its last delivered one can go, as nothing older is waiting or on its way.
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

// A write without the bound to keep (the common case) runs its SQL without
// mutex_, so Next, Done and Again on the network thread do not wait for a
// transaction: the batch is taken out of pending_, written under dbm_, and
// memory follows once it is committed. Only writers pop the window's front
// (writer_ keeps them one at a time), and the slots it pops are delivered or
// gone, which nothing else touches. At the bound the whole write runs under
// mutex_ (WriteLocked), as choosing what to drop needs the window still.
bool Store::Write(std::string& error, bool pending) {
    if (!db_) return true;
    std::lock_guard<std::mutex> writer(writer_);
    std::unique_lock<std::mutex> lock(mutex_);
    const FrontRun front = Front();
    const std::size_t pop = front.pop;
    const std::uint64_t trimto = front.trimto, trimrows = front.rows, trimbytes = front.bytes;
    const bool write = pending && !pending_.empty();
    if (!write && !trimrows) return WriteLocked(error, pending);  // pops what is gone, no SQL
    const std::uint64_t after = diskbytes_ - trimbytes + (write ? pendingbytes_ : 0) - outbytes_;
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
        ok = Step(begin_);
        if (ok && trimrows) {
            sqlite3_bind_int64(trim_, 1, static_cast<sqlite3_int64>(trimto));
            ok = Step(trim_);
        }
        for (std::size_t k = 0; ok && k < batch.size(); ++k) {
            ok = InsertRow(batch[k]);
            addbytes += batch[k].Bytes();
        }
        // The next seq is kept whenever rows go: with the newest row deleted
        // the file alone would not know where seq was.
        if (ok && trimrows) ok = SaveMeta(newlast + 1, dropped, reported);
        ok = ok && Step(commit_);
        if (!ok) {
            error = dberror_;
            sqlite3_step(rollback_);
            sqlite3_reset(rollback_);
        }
    }
    lock.lock();
    Took(ok, error);
    if (!ok) {
        lasterror_ = error;
        // Not in the file: they go out from memory, bounded by its share.
        for (StoredMessage& m : batch) {
            m.ondisk = false;
            memorysize_ += m.Bytes();
            memory_.emplace(m.seq, std::move(m));
        }
        MemoryBound(memorybytes_);
        batch.clear();
        spare_.swap(batch);
        return false;
    }
    head_ = pop;
    next_ = std::max(next_, head_);
    donecount_ -= trimrows;
    diskrows_ -= trimrows;
    diskbytes_ -= trimbytes;
    diskrows_ += batch.size();
    diskbytes_ += addbytes;
    spilled_ += batch.size();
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

// Chooses the rows that go at the bound until over bytes are gone: first
// delivered rows not deleted yet (behind one still on its way; no drop),
// then the oldest waiting ones, in the window from `from` on and then past
// it. A slot on its way is never chosen: it may yet be delivered, and a drop
// must be a message that never was.
bool Store::PickVictims(std::size_t from, std::uint64_t over, Victims& v) {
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
    if (over == 0) return true;
    sqlite3_bind_int64(tail_, 1, static_cast<sqlite3_int64>(cursor_));
    int rc = SQLITE_DONE;
    while (over > 0 && (rc = sqlite3_step(tail_)) == SQLITE_ROW) {
        v.disklast = static_cast<std::uint64_t>(sqlite3_column_int64(tail_, 0));
        const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(tail_, 1));
        ++v.rows;
        ++v.drops;
        v.bytes += bytes;
        over -= std::min(over, bytes);
    }
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok) dberror_ = "buffer: " + DbError();
    sqlite3_reset(tail_);
    return ok;
}

// One transaction: the delivered rows at the window's front deleted, what
// was added written (when pending), the oldest dropped past the bound, and
// the counters kept. Memory follows only once it is committed; a failure
// rolls back and the messages added wait in memory instead.
bool Store::WriteLocked(std::string& error, bool pending) {
    if (!db_) return true;
    const FrontRun front = Front();
    const std::size_t pop = front.pop;
    const std::uint64_t trimto = front.trimto, trimrows = front.rows, trimbytes = front.bytes;
    const bool write = pending && !pending_.empty();
    const auto popfront = [&] {
        head_ = pop;
        next_ = std::max(next_, head_);
        donecount_ -= trimrows;
        diskrows_ -= trimrows;
        diskbytes_ -= trimbytes;
    };
    if (!trimrows && !write) {
        popfront();
        Compact();
        return true;
    }
    bool ok = Step(begin_);
    if (ok && trimrows) {
        sqlite3_bind_int64(trim_, 1, static_cast<sqlite3_int64>(trimto));
        ok = Step(trim_);
    }
    std::uint64_t addbytes = 0;
    for (std::size_t k = 0; ok && write && k < pending_.size(); ++k) {
        ok = InsertRow(pending_[k]);
        addbytes += pending_[k].Bytes();
    }
    const std::uint64_t after = diskbytes_ - trimbytes + addbytes - outbytes_;
    Victims v;
    if (ok && after > maxbytes_) ok = PickVictims(pop, after - maxbytes_, v);
    for (std::size_t k = 0; ok && k < v.runs.size(); ++k) {
        sqlite3_bind_int64(droprange_, 1, static_cast<sqlite3_int64>(window_[v.runs[k].first].m.seq));
        sqlite3_bind_int64(droprange_, 2, static_cast<sqlite3_int64>(window_[v.runs[k].second].m.seq));
        ok = Step(droprange_);
    }
    if (ok && v.disklast) {
        sqlite3_bind_int64(droprange_, 1, static_cast<sqlite3_int64>(cursor_ + 1));
        sqlite3_bind_int64(droprange_, 2, static_cast<sqlite3_int64>(v.disklast));
        ok = Step(droprange_);
    }
    const std::uint64_t newlast = write ? std::max(lastseq_, pending_.back().seq) : lastseq_;
    // The next seq is kept whenever rows go: with the newest row deleted the
    // file alone would not know where seq was.
    if (ok && (trimrows || v.rows)) ok = SaveMeta(newlast + 1, dropped_ + v.drops);
    ok = ok && Step(commit_);
    if (!ok) error = dberror_;
    Took(ok, error);
    if (!ok) {
        lasterror_ = error;
        sqlite3_step(rollback_);
        sqlite3_reset(rollback_);
        if (write) {
            // Not in the file: they go out from memory, bounded by its share.
            for (StoredMessage& m : pending_) {
                m.ondisk = false;
                memorysize_ += m.Bytes();
                memory_.emplace(m.seq, std::move(m));
            }
            pending_.clear();
            pendingbytes_ = 0;
            MemoryBound(memorybytes_);
        }
        return false;
    }
    popfront();
    diskrows_ += write ? pending_.size() : 0;
    diskbytes_ += addbytes;
    spilled_ += write ? pending_.size() : 0;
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

void Store::FillFromFile() {
    if (!db_ || cursor_ >= lastseq_) return;
    sqlite3_bind_int64(fill_, 1, static_cast<sqlite3_int64>(cursor_));
    sqlite3_bind_int(fill_, 2, READAHEAD);
    int n = 0, rc;
    while ((rc = sqlite3_step(fill_)) == SQLITE_ROW) {
        Slot s;
        s.m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(fill_, 0));
        s.m.topic = Blob(fill_, 1);
        s.m.payload = Blob(fill_, 2);
        s.m.qos = sqlite3_column_int(fill_, 3);
        s.m.retain = sqlite3_column_int(fill_, 4) != 0;
        s.m.ondisk = true;
        s.bytes = s.m.Bytes();
        waitingbytes_ += s.bytes;
        cursor_ = s.m.seq;
        window_.push_back(std::move(s));
        ++n;
    }
    if (rc != SQLITE_DONE) lasterror_ = "buffer: " + DbError();
    // Read to the end: the window covers the file again.
    else if (n < READAHEAD) cursor_ = std::max(cursor_, lastseq_);
    sqlite3_reset(fill_);
}

std::size_t Store::Find(std::uint64_t seq) const {
    const auto at = std::lower_bound(window_.begin() + static_cast<std::ptrdiff_t>(head_), window_.end(), seq,
                                     [](const Slot& s, std::uint64_t q) { return s.m.seq < q; });
    return at != window_.end() && at->m.seq == seq ? static_cast<std::size_t>(at - window_.begin()) : window_.size();
}

bool Store::Next(StoredMessage& m, bool write) {
    // Nothing goes out that is not in the file.
    if (write && db_) {
        std::string error;
        Write(error, true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::max(next_, head_);
    while (next_ < window_.size() && window_[next_].state != Row::waiting) ++next_;
    if (next_ == window_.size() && db_) {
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
    if (!m.ondisk || !db_) return;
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
    std::string error;
    Write(error, false);
}

void Store::Again(const StoredMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (m.ondisk && db_) {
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

std::uint64_t Store::TakeNewDrops() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t n = dropped_ - reporteddrops_;
    reporteddrops_ = dropped_;
    std::lock_guard<std::mutex> db(dbm_);
    if (n) SaveMeta(lastseq_ + 1, dropped_);
    return n;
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
    return s;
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

std::string Store::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lasterror_;
}

}  // namespace plcnorth
