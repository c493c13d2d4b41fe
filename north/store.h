// Store and forward: the messages a poller has made and the broker has not
// yet acknowledged. New messages wait in memory; while the broker is away (or
// slower than the poller) they move to an SQLite file in WAL mode, so that a
// poller killed with -9 finds them again when it starts. The file is bounded:
// past the bound the oldest messages are dropped, and the drops are counted
// (and the count kept in the file too). Messages go out oldest first (by
// seq), the file's before memory's, so a backlog is replayed ahead of new
// values. seq, one more for each message the poller makes, is kept in the
// file, so it goes on from where it was after a restart.
//
// Threads: every member may be called from any thread; one mutex guards it.
#ifndef PLCRTU_NORTH_STORE_H
#define PLCRTU_NORTH_STORE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace plcnorth {

struct StoredMessage {
    std::uint64_t seq = 0;
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    bool ondisk = false;  // where it came from, for Done
    std::size_t Bytes() const { return topic.size() + payload.size(); }
};

struct StoreStats {
    std::uint64_t memory = 0, disk = 0;  // messages waiting, in memory and in the file
    std::uint64_t diskbytes = 0;         // their topics and payloads, against the bound
    std::uint64_t dropped = 0;           // dropped at the bound, ever (kept in the file)
    std::uint64_t spilled = 0;           // moved from memory to the file, this run
};

class Store {
public:
    // path empty: memory only (no file, bounded by maxbytes all the same).
    // A file another poller holds is refused (the file is locked).
    bool Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes, std::string& error);
    ~Store();

    // Queues a message under the next seq; payload(seq) makes its bytes, as
    // a payload names its own seq.
    std::uint64_t Add(std::string topic, const std::function<std::string(std::uint64_t)>& payload, int qos, bool retain);
    // Moves what waits in memory to the file (while the broker is away, after
    // each scan, so a kill -9 loses nothing but the scan in progress).
    bool Spill(std::string& error);
    // The oldest message not handed out yet; false when none.
    bool Next(StoredMessage& m);
    // Handed-out message m was delivered (or refused: it will never be): forget it.
    void Done(const StoredMessage& m);
    // Handed-out message m was lost with the connection: it goes out again, in order.
    void Again(const StoredMessage& m);
    // Memory holds more than its share: time to Spill even while connected.
    bool Overfull() const;
    // Drops counted since the last call (to publish them once).
    std::uint64_t TakeNewDrops();
    StoreStats Stats() const;
    std::string LastError() const;

private:
    bool Exec(const char* sql, std::string& error);
    bool SpillLocked(std::string& error);
    bool SaveMeta(std::string& error);
    bool DropOldest(std::string& error);
    bool FillFromDisk();
    void FlushDone();

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::uint64_t maxbytes_ = 0, memorybytes_ = 0;
    std::uint64_t nextseq_ = 1;
    std::map<std::uint64_t, StoredMessage> memory_;  // by seq
    std::uint64_t memorysize_ = 0;
    // The file: its rows by seq; the ones read ahead into diskqueue_ and the
    // ones handed out are still rows until Done.
    std::uint64_t diskrows_ = 0, diskbytes_ = 0;
    std::uint64_t diskcursor_ = 0;  // highest seq read from the file
    std::deque<StoredMessage> diskqueue_;
    std::set<std::uint64_t> handedout_;  // file rows on their way
    std::vector<std::pair<std::uint64_t, std::uint64_t>> done_;  // delivered rows (seq, bytes) not yet deleted
    std::uint64_t dropped_ = 0, reporteddrops_ = 0, spilled_ = 0;
    std::uint64_t lastdropped_ = 0;  // the newest seq dropped at the bound
    std::string lasterror_;
};

}  // namespace plcnorth

#endif
