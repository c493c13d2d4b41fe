#include "north/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

namespace plcnorth {

namespace {

// Rows read ahead from the file at a time, and delivered rows deleted at a time.
constexpr int READAHEAD = 512;
constexpr std::size_t DELETEBATCH = 256;

struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
};

std::string Blob(sqlite3_stmt* s, int col) {
    const void* p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Store::~Store() {
    std::string error;
    if (db_) {
        FlushDone();
        SaveMeta(error);
        sqlite3_close(db_);
    }
}

bool Store::Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = std::string("buffer: ") + (msg ? msg : sqlite3_errmsg(db_));
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Store::Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxbytes_ = maxbytes;
    memorybytes_ = std::min(memorybytes, maxbytes);
    if (path.empty()) return true;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "buffer " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 0);
    // WAL, and a commit that reaches the operating system (NORMAL): a killed
    // poller loses nothing it committed; EXCLUSIVE: a second poller on the
    // same file is refused instead of sharing its seq.
    if (!Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "CREATE TABLE IF NOT EXISTS msg(seq INTEGER PRIMARY KEY, topic BLOB NOT NULL, payload BLOB NOT NULL,"
              " qos INTEGER NOT NULL, retain INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
              "BEGIN IMMEDIATE; COMMIT;",
              error)) {
        if (error.find("locked") != std::string::npos) error = "buffer " + path + " is in use by another poller";
        else error = "buffer " + path + ": " + error;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    {
        Statement s(db_, "SELECT k, v FROM meta");
        while (s && sqlite3_step(s.s) == SQLITE_ROW) {
            const std::string k = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0));
            const auto v = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 1));
            if (k == "nextseq") nextseq_ = std::max<std::uint64_t>(v, 1);
            else if (k == "dropped") dropped_ = reporteddrops_ = v;
            else if (k == "reported") reporteddrops_ = v;
        }
    }
    {
        Statement s(db_, "SELECT COUNT(*), COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0), COALESCE(MAX(seq), 0) FROM msg");
        if (s && sqlite3_step(s.s) == SQLITE_ROW) {
            diskrows_ = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
            diskbytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 1));
            nextseq_ = std::max(nextseq_, static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 2)) + 1);
        }
    }
    return SaveMeta(error);
}

bool Store::SaveMeta(std::string& error) {
    Statement s(db_, "INSERT INTO meta(k, v) VALUES ('nextseq', ?1), ('dropped', ?2), ('reported', ?3)"
                     " ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!s) {
        error = std::string("buffer: ") + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(s.s, 1, static_cast<sqlite3_int64>(nextseq_));
    sqlite3_bind_int64(s.s, 2, static_cast<sqlite3_int64>(dropped_));
    sqlite3_bind_int64(s.s, 3, static_cast<sqlite3_int64>(reporteddrops_));
    if (sqlite3_step(s.s) != SQLITE_DONE) {
        error = std::string("buffer: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::uint64_t Store::Add(std::string topic, const std::function<std::string(std::uint64_t)>& payload, int qos,
                         bool retain) {
    std::lock_guard<std::mutex> lock(mutex_);
    StoredMessage m;
    m.seq = nextseq_++;
    m.topic = std::move(topic);
    m.payload = payload(m.seq);
    m.qos = qos;
    m.retain = retain;
    memorysize_ += m.Bytes();
    const std::uint64_t seq = m.seq;
    memory_.emplace(seq, std::move(m));
    // Memory only: the bound is the memory's, oldest out first.
    if (!db_) {
        while (memorysize_ > maxbytes_ && memory_.size() > 1) {
            memorysize_ -= memory_.begin()->second.Bytes();
            memory_.erase(memory_.begin());
            ++dropped_;
        }
    }
    return seq;
}

bool Store::DropOldest(std::string& error) {
    // Handed-out rows are on their way and are not dropped: they may yet be
    // delivered, and a drop must be a message that never was.
    std::set<std::uint64_t> out;
    for (const auto& kv : handedout_) out.insert(kv);
    Statement s(db_, "SELECT seq, LENGTH(topic) + LENGTH(payload) FROM msg ORDER BY seq LIMIT 1024");
    Statement del(db_, "DELETE FROM msg WHERE seq = ?1");
    if (!s || !del) {
        error = std::string("buffer: ") + sqlite3_errmsg(db_);
        return false;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> victims;
    std::uint64_t over = diskbytes_ - maxbytes_;
    while (over > 0 && sqlite3_step(s.s) == SQLITE_ROW) {
        const auto seq = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
        const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 1));
        if (out.count(seq)) continue;
        victims.emplace_back(seq, bytes);
        over -= std::min(over, bytes);
    }
    sqlite3_reset(s.s);
    for (const auto& v : victims) {
        sqlite3_bind_int64(del.s, 1, static_cast<sqlite3_int64>(v.first));
        if (sqlite3_step(del.s) != SQLITE_DONE) {
            error = std::string("buffer: ") + sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_reset(del.s);
        --diskrows_;
        diskbytes_ -= v.second;
        ++dropped_;
    }
    if (!victims.empty()) {
        const std::uint64_t last = victims.back().first;
        lastdropped_ = std::max(lastdropped_, last);
        diskqueue_.erase(std::remove_if(diskqueue_.begin(), diskqueue_.end(),
                                        [&](const StoredMessage& m) { return m.seq <= last && !out.count(m.seq); }),
                         diskqueue_.end());
    }
    return true;
}

bool Store::Spill(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return SpillLocked(error);
}

bool Store::SpillLocked(std::string& error) {
    if (!db_) return true;
    FlushDone();
    if (!Exec("BEGIN", error)) return false;
    // What a rollback must put back.
    const std::uint64_t rows = diskrows_, bytes = diskbytes_, dropped = dropped_, spilled = spilled_;
    const auto rollback = [&] {
        std::string e2;
        Exec("ROLLBACK", e2);
        diskrows_ = rows, diskbytes_ = bytes, dropped_ = dropped, spilled_ = spilled;
    };
    Statement ins(db_, "INSERT OR REPLACE INTO msg(seq, topic, payload, qos, retain) VALUES (?1, ?2, ?3, ?4, ?5)");
    bool ok = static_cast<bool>(ins);
    for (auto it = memory_.begin(); ok && it != memory_.end(); ++it) {
        const StoredMessage& m = it->second;
        sqlite3_bind_int64(ins.s, 1, static_cast<sqlite3_int64>(m.seq));
        sqlite3_bind_blob(ins.s, 2, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins.s, 3, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
        sqlite3_bind_int(ins.s, 4, m.qos);
        sqlite3_bind_int(ins.s, 5, m.retain ? 1 : 0);
        ok = sqlite3_step(ins.s) == SQLITE_DONE;
        sqlite3_reset(ins.s);
        if (ok) {
            ++diskrows_;
            diskbytes_ += m.Bytes();
            ++spilled_;
        }
    }
    if (!ok) {
        error = std::string("buffer: ") + sqlite3_errmsg(db_);
        rollback();
        return false;
    }
    if (diskbytes_ > maxbytes_ && !DropOldest(error)) {
        rollback();
        return false;
    }
    if (!SaveMeta(error) || !Exec("COMMIT", error)) {
        rollback();
        return false;
    }
    // A row at or below the cursor (a message sent once, lost with its
    // connection, and spilled since) is not read from the file again: it
    // joins the rows read ahead, in its place.
    for (const auto& kv : memory_) {
        if (kv.first > diskcursor_) break;
        if (kv.first <= lastdropped_) continue;  // dropped at the bound just now
        StoredMessage m = kv.second;
        m.ondisk = true;
        const auto at = std::lower_bound(diskqueue_.begin(), diskqueue_.end(), m.seq,
                                         [](const StoredMessage& x, std::uint64_t seq) { return x.seq < seq; });
        diskqueue_.insert(at, std::move(m));
    }
    memory_.clear();
    memorysize_ = 0;
    return true;
}

bool Store::FillFromDisk() {
    FlushDone();
    if (!db_ || diskrows_ <= handedout_.size()) return false;
    Statement s(db_, "SELECT seq, topic, payload, qos, retain FROM msg WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    if (!s) return false;
    sqlite3_bind_int64(s.s, 1, static_cast<sqlite3_int64>(diskcursor_));
    sqlite3_bind_int(s.s, 2, READAHEAD);
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        StoredMessage m;
        m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
        diskcursor_ = std::max(diskcursor_, m.seq);
        if (handedout_.count(m.seq)) continue;
        m.topic = Blob(s.s, 1);
        m.payload = Blob(s.s, 2);
        m.qos = sqlite3_column_int(s.s, 3);
        m.retain = sqlite3_column_int(s.s, 4) != 0;
        m.ondisk = true;
        diskqueue_.push_back(std::move(m));
    }
    return !diskqueue_.empty();
}

bool Store::Next(StoredMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (diskqueue_.empty()) FillFromDisk();
    if (!diskqueue_.empty()) {
        m = std::move(diskqueue_.front());
        diskqueue_.pop_front();
        handedout_.insert(m.seq);
        return true;
    }
    // The file's messages all out: memory's may follow them.
    if (memory_.empty()) return false;
    m = std::move(memory_.begin()->second);
    memorysize_ -= m.Bytes();
    memory_.erase(memory_.begin());
    m.ondisk = false;
    return true;
}

void Store::Done(const StoredMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!m.ondisk || !db_) return;
    handedout_.erase(m.seq);
    // Deleted in batches, one transaction each: a row a commit would bound
    // the replay to the file's commit rate. A kill before the batch is
    // written replays those again: duplicates, never a loss.
    done_.emplace_back(m.seq, m.Bytes());
    if (done_.size() >= DELETEBATCH) FlushDone();
}

void Store::FlushDone() {
    if (done_.empty() || !db_) return;
    std::string error;
    if (!Exec("BEGIN", error)) {
        lasterror_ = error;
        return;
    }
    Statement del(db_, "DELETE FROM msg WHERE seq = ?1");
    for (const auto& d : done_) {
        if (!del) break;
        sqlite3_bind_int64(del.s, 1, static_cast<sqlite3_int64>(d.first));
        if (sqlite3_step(del.s) == SQLITE_DONE && sqlite3_changes(db_) > 0) {
            --diskrows_;
            diskbytes_ -= std::min<std::uint64_t>(diskbytes_, d.second);
        }
        sqlite3_reset(del.s);
    }
    if (!Exec("COMMIT", error)) lasterror_ = error;
    done_.clear();
}

void Store::Again(const StoredMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (m.ondisk) {
        // Back among the rows read ahead, in its place: every row up to the
        // cursor is read ahead, handed out or done, so it stays found.
        handedout_.erase(m.seq);
        const auto at = std::lower_bound(diskqueue_.begin(), diskqueue_.end(), m.seq,
                                         [](const StoredMessage& x, std::uint64_t seq) { return x.seq < seq; });
        diskqueue_.insert(at, m);
        return;
    }
    memorysize_ += m.Bytes();
    memory_.emplace(m.seq, m);
}

bool Store::Overfull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return memorysize_ > memorybytes_;
}

std::uint64_t Store::TakeNewDrops() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t n = dropped_ - reporteddrops_;
    reporteddrops_ = dropped_;
    std::string error;
    if (n && db_) SaveMeta(error);
    return n;
}

StoreStats Store::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreStats s;
    s.memory = memory_.size();
    s.disk = diskrows_;
    s.diskbytes = diskbytes_;
    s.dropped = dropped_;
    s.spilled = spilled_;
    return s;
}

std::string Store::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lasterror_;
}

}  // namespace plcnorth
