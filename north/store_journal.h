// The store's file: one SQLite connection in WAL mode and its prepared
// statements. It knows rows and transactions, not the store's window nor
// its bound: Store decides what to write and what to drop, and this class
// says it in SQL. Every call that can fail returns the error value, of kind
// io, its text naming the file ("buffer PATH: ...") and why.
//
// Threads: none of its own, and no lock inside. Store holds its dbm_ around
// every call (Open and the destructor run while no other thread has the
// store), so the connection is opened without SQLite's mutex.
#ifndef PLCRTU_NORTH_STORE_JOURNAL_H
#define PLCRTU_NORTH_STORE_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plcnorth {

struct StoredMessage;

class Journal {
public:
    // What Open found in the file. The counters come in with the values the
    // caller has and are changed only by what the file holds.
    struct Contents {
        std::uint64_t nextseq = 1, dropped = 0, reported = 0;
        std::uint64_t damaged = 0;  // rows that were no message, deleted
        std::uint64_t rows = 0, bytes = 0, maxseq = 0;
    };

    Journal() = default;
    ~Journal() { Close(); }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (or creates) the file, locked to this process, and reads its
    // counters and sizes. Otherwise the whole message ("buffer PATH ..."),
    // and the file is closed again.
    plchost::Error Open(const std::string& path, Contents& c);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }

    // A write: BEGIN, the delivered rows up to trimto deleted (0: none), rows
    // inserted (their bytes added to addbytes); then DropRange and SaveMeta
    // as needed, and End, which commits when every step went in (e is ok)
    // and rolls back otherwise, returning the step's failure or the commit's.
    plchost::Error BeginWrite(std::uint64_t trimto, const std::vector<StoredMessage>& rows, std::uint64_t& addbytes);
    plchost::Error DropRange(std::uint64_t first, std::uint64_t last);
    plchost::Error SaveMeta(std::uint64_t nextseq, std::uint64_t dropped, std::uint64_t reported);
    plchost::Error End(plchost::Error e);

    // The oldest rows past seq `after` until their bytes reach `over`:
    // their count, their bytes and the newest of them (0: none).
    plchost::Error Oldest(std::uint64_t after, std::uint64_t over, std::uint64_t& rows, std::uint64_t& bytes,
                          std::uint64_t& last);
    // At most limit rows past seq `after`, oldest first, appended to rows.
    plchost::Error Read(std::uint64_t after, int limit, std::vector<StoredMessage>& rows);

private:
    // The connection's last error, with its cause where the operating
    // system gives one.
    std::string DbError() const;
    std::string Cause() const;
    // "buffer PATH: " and the connection's last error, of kind io.
    plchost::Error Failed() const;
    plchost::Error Exec(const char* sql);
    plchost::Error Prepare(sqlite3_stmt*& s, const char* sql);
    plchost::Error Step(sqlite3_stmt* s);
    plchost::Error Insert(const StoredMessage& m);

    std::string path_;
    sqlite3* db_ = nullptr;
    // Prepared once, reused: the write path runs once a request.
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;       // delivered rows, up to a seq
    sqlite3_stmt* droprange_ = nullptr;  // rows dropped at the bound, a seq range
    sqlite3_stmt* tail_ = nullptr;       // the rows past the window, for the bound
    sqlite3_stmt* fill_ = nullptr;       // the rows past the window, to read back
    sqlite3_stmt* meta_ = nullptr;
};

}  // namespace plcnorth

#endif
