#include "north/store_journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "north/store.h"

namespace plcnorth {

namespace {

std::string Blob(sqlite3_stmt* s, int col) {
    const void* p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

void Bind(sqlite3_stmt* s, int col, std::uint64_t v) { sqlite3_bind_int64(s, col, static_cast<sqlite3_int64>(v)); }

plchost::Error Io(std::string text) { return plchost::Fail(plchost::Kind::io, 0, std::move(text)); }

}  // namespace

void Journal::Close() {
    for (sqlite3_stmt* s : {begin_, commit_, rollback_, insert_, trim_, droprange_, tail_, fill_, meta_})
        sqlite3_finalize(s);
    begin_ = commit_ = rollback_ = insert_ = trim_ = droprange_ = tail_ = fill_ = meta_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
}

// Why a write to the file failed, as the operating system sees it: SQLite's
// "disk I/O error" alone does not tell a full disk from a size limit or a
// read-only mount, and its errno is not always kept (a short write leaves
// none), so the file's system and the process's limit are looked at.
std::string Journal::Cause() const {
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

std::string Journal::DbError() const {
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

plchost::Error Journal::Failed() const { return Io("buffer " + path_ + ": " + DbError()); }

plchost::Error Journal::Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        sqlite3_free(msg);  // the same text as the connection's
        return Failed();
    }
    return plchost::Error{};
}

plchost::Error Journal::Prepare(sqlite3_stmt*& s, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return Failed();
    return plchost::Error{};
}

// One step of a statement that returns no rows, reset for its next use
// (after the error is read: the reset would clear it).
plchost::Error Journal::Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    plchost::Error e;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) e = Failed();
    sqlite3_reset(s);
    return e;
}

plchost::Error Journal::Open(const std::string& path, Contents& c) {
    path_ = path;
    const auto fail = [&](const std::string& why) {
        Close();
        return Io(why);
    };
    // NOMUTEX: the store's dbm_ keeps the connection to one thread at a time.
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
    plchost::Error e = Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                            "PRAGMA secure_delete=FAST;"
                            "CREATE TABLE IF NOT EXISTS msg(seq INTEGER PRIMARY KEY, topic BLOB NOT NULL,"
                            " payload BLOB NOT NULL, qos INTEGER NOT NULL, retain INTEGER NOT NULL);"
                            "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                            "BEGIN IMMEDIATE; COMMIT;");
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&begin_, "BEGIN"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&insert_, "INSERT OR REPLACE INTO msg(seq, topic, payload, qos, retain) VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&trim_, "DELETE FROM msg WHERE seq <= ?1"},
        {&droprange_, "DELETE FROM msg WHERE seq BETWEEN ?1 AND ?2"},
        {&tail_, "SELECT seq, LENGTH(topic) + LENGTH(payload) FROM msg WHERE seq > ?1 ORDER BY seq"},
        {&fill_, "SELECT seq, topic, payload, qos, retain FROM msg WHERE seq > ?1 ORDER BY seq LIMIT ?2"},
        {&meta_, "INSERT INTO meta(k, v) VALUES ('nextseq', ?1), ('dropped', ?2), ('reported', ?3)"
                 " ON CONFLICT(k) DO UPDATE SET v = excluded.v"},
    };
    for (const auto& st : statements)
        if (e.ok()) e = Prepare(*st.first, st.second);
    if (!e.ok()) {
        // By SQLite's code, not the text, which holds the path too.
        const int primary = sqlite3_extended_errcode(db_) & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            return fail("buffer " + path + " is in use by another poller");
        return fail(e.text);
    }
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT k, v FROM meta WHERE typeof(k) = 'text' AND typeof(v) = 'integer'", -1, &s,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(s, 0);
                const std::string k = text ? reinterpret_cast<const char*>(text) : "";
                const auto v = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(s, 1), 0));
                if (k == "nextseq") c.nextseq = std::max<std::uint64_t>(v, 1);
                else if (k == "dropped") c.dropped = c.reported = v;
                else if (k == "reported") c.reported = v;
            }
        }
        sqlite3_finalize(s);
    }
    // A damaged file (a torn disk, a hand's edit, a schema of another
    // version without its NOT NULLs) can hold rows that are no message:
    // they go, and the store counts them as dropped.
    {
        char* msg = nullptr;
        if (sqlite3_exec(db_,
                         "DELETE FROM msg WHERE seq <= 0 OR typeof(topic) NOT IN ('blob', 'text') OR LENGTH(topic) = 0"
                         " OR typeof(payload) NOT IN ('blob', 'text') OR LENGTH(payload) = 0"
                         " OR typeof(qos) != 'integer' OR qos NOT IN (0, 1, 2) OR typeof(retain) != 'integer'",
                         nullptr, nullptr, &msg) != SQLITE_OK) {
            sqlite3_free(msg);
            return fail(Failed().text);
        }
        c.damaged = static_cast<std::uint64_t>(sqlite3_changes(db_));
    }
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT COUNT(*), COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0), COALESCE(MAX(seq), 0)"
                               " FROM msg",
                               -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            c.rows = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
            c.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
            c.maxseq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
        }
        sqlite3_finalize(s);
    }
    return plchost::Error{};
}

// The counters as given, so that a write running without the store's
// mutex_ keeps the ones it took under it.
plchost::Error Journal::SaveMeta(std::uint64_t nextseq, std::uint64_t dropped, std::uint64_t reported) {
    if (!db_) return plchost::Error{};
    Bind(meta_, 1, nextseq);
    Bind(meta_, 2, dropped);
    Bind(meta_, 3, reported);
    return Step(meta_);
}

plchost::Error Journal::Insert(const StoredMessage& m) {
    Bind(insert_, 1, m.seq);
    sqlite3_bind_blob(insert_, 2, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, m.qos);
    sqlite3_bind_int(insert_, 5, m.retain ? 1 : 0);
    return Step(insert_);
}

plchost::Error Journal::BeginWrite(std::uint64_t trimto, const std::vector<StoredMessage>& rows,
                                  std::uint64_t& addbytes) {
    plchost::Error e = Step(begin_);
    if (e.ok() && trimto) {
        Bind(trim_, 1, trimto);
        e = Step(trim_);
    }
    for (std::size_t k = 0; e.ok() && k < rows.size(); ++k) {
        e = Insert(rows[k]);
        addbytes += rows[k].Bytes();
    }
    return e;
}

plchost::Error Journal::DropRange(std::uint64_t first, std::uint64_t last) {
    Bind(droprange_, 1, first);
    Bind(droprange_, 2, last);
    return Step(droprange_);
}

plchost::Error Journal::End(plchost::Error e) {
    if (e.ok()) e = Step(commit_);
    if (!e.ok()) {
        sqlite3_step(rollback_);
        sqlite3_reset(rollback_);
    }
    return e;
}

plchost::Error Journal::Oldest(std::uint64_t after, std::uint64_t over, std::uint64_t& rows, std::uint64_t& bytes,
                               std::uint64_t& last) {
    Bind(tail_, 1, after);
    int rc = SQLITE_DONE;
    while (over > 0 && (rc = sqlite3_step(tail_)) == SQLITE_ROW) {
        last = static_cast<std::uint64_t>(sqlite3_column_int64(tail_, 0));
        const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(tail_, 1));
        ++rows;
        bytes += n;
        over -= std::min(over, n);
    }
    plchost::Error e;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) e = Failed();
    sqlite3_reset(tail_);
    return e;
}

plchost::Error Journal::Read(std::uint64_t after, int limit, std::vector<StoredMessage>& rows) {
    Bind(fill_, 1, after);
    sqlite3_bind_int(fill_, 2, limit);
    int rc;
    while ((rc = sqlite3_step(fill_)) == SQLITE_ROW) {
        StoredMessage m;
        m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(fill_, 0));
        m.topic = Blob(fill_, 1);
        m.payload = Blob(fill_, 2);
        m.qos = sqlite3_column_int(fill_, 3);
        m.retain = sqlite3_column_int(fill_, 4) != 0;
        m.ondisk = true;
        rows.push_back(std::move(m));
    }
    plchost::Error e;
    if (rc != SQLITE_DONE) e = Failed();
    sqlite3_reset(fill_);
    return e;
}

}  // namespace plcnorth
