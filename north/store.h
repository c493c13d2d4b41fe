// Store and forward: the messages a poller has made and the broker has not
// yet acknowledged.
//
// With a file (SQLite in WAL mode) every message is written to it before it
// is handed out: Spill writes what was added since the last call in one
// transaction, and Next writes anything still waiting before it hands out a
// message, so no message ever reaches the MQTT client that is not in the
// file. A message leaves the file when it is Done (acknowledged, or refused
// for good); delivered rows are deleted in ranges, piggybacked on the next
// write, so a kill -9 at any moment loses no message that was handed out,
// and what was acknowledged just before the kill may come again (a
// duplicate, never a loss). What a kill -9 can lose is what was added and
// not yet written: none of it was handed out, and its seqs are given again
// after the restart, so a subscriber sees no gap.
//
// The file is bounded: past the bound the oldest messages not on their way
// are dropped, and the drops are counted (and the count kept in the file).
// The bound holds what waits to go; the rows on their way (at most the
// client's in-flight window) are in the file besides, until acknowledged,
// so a replay at the bound does not drop what the poller makes meanwhile.
// Messages go out oldest first (by seq), so a backlog is replayed ahead of
// new values. seq, one more for each message written, is kept in the file,
// so it goes on from where it was after a restart.
//
// Rows written recently are also kept in memory (up to the memory share), so
// that a broker keeping up is served without reading the file back; past the
// share they are read back from the file in batches, oldest first.
//
// Without a file (memory only), messages wait in memory, bounded all the
// same, oldest dropped first. A file that stops taking writes (a full disk)
// turns the messages it refused into memory ones, so they still go out; the
// error says so.
//
// Every call that can fail returns the error value (host/error.h): kind io
// for the file, its text naming it ("buffer PATH: ..."), refused for a call
// the store cannot take. What fails where no caller waits for an answer (a
// read-back of the file inside Next, a write at the memory share inside
// Add) is counted in the statistics and said in the news, once a spell.
//
// Threads: every member may be called from any thread. Three locks, always
// taken in the order writer_, mutex_, dbm_ (a member takes a later one
// while holding an earlier one, never the other way round):
// - writer_: one write at a time (Spill; Add past the memory share; Done
//   every 1,024 deliveries; the destructor). It is held for the whole write,
//   and only its holder pops the window's front.
// - mutex_: everything in memory (what waits, the window, the counters, the
//   news). Every member takes it, briefly. A write holds it before and after
//   its SQL but not through it, so that Next, Done and Again (the MQTT
//   network thread's calls) do not wait for a transaction; at the bound the
//   write holds it through the SQL too (choosing what to drop needs the
//   window still), and they wait.
// - dbm_: the journal (store_journal.h: the file's connection, its
//   statements). Held for every SQL statement: by a
//   write, by Next when it reads rows back from the file (under mutex_, so a
//   read-back waits for a write's transaction in progress, and everything
//   else for the read-back), and by TakeNewDrops.
// With the JSON north, the poll thread adds and spills once a request and
// the network thread hands messages out and back; that thread also writes
// when Done deletes a batch, and on connect.
//
// The code is in three files: store.cpp (the members above, the writes and
// the fallback to memory when the file refuses them), store_window.cpp (the
// window, its counters and the choice of what goes at the bound) and
// store_journal.cpp (the SQL).
#ifndef PLCRTU_NORTH_STORE_H
#define PLCRTU_NORTH_STORE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/error.h"
#include "north/store_journal.h"

namespace plcnorth {

struct StoredMessage {
    std::uint64_t seq = 0;
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    bool ondisk = false;  // where it came from, for Done and Again
    std::size_t Bytes() const { return topic.size() + payload.size(); }
};

struct StoreStats {
    std::uint64_t memory = 0, disk = 0;  // messages waiting: not (yet) in the file, and in the file
    std::uint64_t diskbytes = 0;         // their topics and payloads, against the bound
    std::uint64_t onway = 0;             // in the file and handed out, until acknowledged
    std::uint64_t dropped = 0;           // dropped at the bound, ever (kept in the file)
    std::uint64_t spilled = 0;           // written to the file, this run
    std::uint64_t fileerrors = 0;        // read-backs and counter saves the file failed, this run (said in the news)
};

class Store {
public:
    // path empty: memory only (no file, bounded by maxbytes all the same).
    // A file another poller holds is refused (the file is locked), and so
    // is a second Open of one store.
    plchost::Error Open(const std::string& path, std::uint64_t maxbytes, std::uint64_t memorybytes);
    ~Store();
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Queues a message under the next seq; payload(seq) makes its bytes, as
    // a payload names its own seq. A template, not a std::function: the
    // caller's lambda is called in place, with nothing allocated for it.
    template <class Payload>
    std::uint64_t Add(std::string topic, Payload&& payload, int qos, bool retain) {
        std::uint64_t seq;
        bool full;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            StoredMessage m;
            m.seq = seq = nextseq_++;
            m.topic = std::move(topic);
            m.payload = payload(m.seq);
            m.qos = qos;
            m.retain = retain;
            full = KeepLocked(std::move(m));
        }
        // A refusal is the news's and the fallback's (memory): nobody here waits for it.
        if (full) Write(true);
        return seq;
    }
    // Writes what was added since the last call to the file, in one
    // transaction, with the deletion of the rows delivered since (and the
    // drops at the bound). The file's error when it refused it: those
    // messages then wait in memory.
    plchost::Error Spill();
    // The oldest message not handed out yet; false when none. With a file,
    // whatever waits to be written is written first (write), or only what
    // is written already goes out (!write: for a caller that writes on its
    // own schedule, with Spill). A read-back from the file that fails is
    // counted and said in the news; the rows wait in the file for the next
    // call.
    bool Next(StoredMessage& m, bool write = true);
    // Handed-out message m was delivered (or refused: it will never be): forget it.
    void Done(const StoredMessage& m);
    // Handed-out message m was lost with the connection: it goes out again, in order.
    void Again(const StoredMessage& m);
    // Drops counted since the last call, into drops (to publish them once).
    // The count of drops reported is kept in the file, so that a restart
    // does not report them again; when the file refuses it, drops holds
    // them all the same (a subscriber must hear of the gap) and the error
    // says that a restart may report them twice (said in the news too).
    plchost::Error TakeNewDrops(std::uint64_t& drops);
    StoreStats Stats() const;
    // What an operator should hear of the file since the last call, each
    // change once, in order: damaged rows skipped at Open, the file
    // refusing writes (with why: a full disk, a size limit, read-only) and
    // taking them again, a read-back that failed, a count of drops not kept. A refusal is said when a write fails, the recovery
    // only when a write the file had refused goes in, never on a call that
    // had nothing to write.
    std::vector<std::string> TakeNews();

private:
    // A row of the file that is also in memory: waiting (with its message),
    // handed out, done (delivered; the row not deleted yet), or gone (the
    // row deleted at the bound).
    enum class Row : std::uint8_t { waiting, out, done, gone };
    struct Slot {
        StoredMessage m;  // topic and payload only while waiting
        std::uint64_t bytes = 0;
        Row state = Row::waiting;
    };

    // What one write drops at the bound: slot index runs with no handed-out
    // slot in them (one range delete each), and the rows past the window up
    // to disklast.
    struct Victims {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::uint64_t disklast = 0;
        std::uint64_t rows = 0, bytes = 0, drops = 0;
    };

    // The front run of delivered and dropped slots: every row up to its
    // last delivered one can go, as nothing older is waiting or on its way.
    struct FrontRun {
        std::size_t pop = 0;  // the first slot past the run
        std::uint64_t trimto = 0, rows = 0, bytes = 0;  // the last delivered seq; the delivered rows and their bytes
    };

    // The public face and the fallback (store.cpp). KeepLocked: true when
    // what waits to be written is past the memory share.
    bool KeepLocked(StoredMessage&& m);
    void MemoryBound(std::uint64_t bound);
    void ToMemory(std::vector<StoredMessage>& rows);
    plchost::Error Write(bool pending);
    plchost::Error WriteLocked(bool pending);
    void Committed(const FrontRun& front, std::uint64_t rows, std::uint64_t bytes);
    void Took(const plchost::Error& e);
    // A failure no caller hears of (a read-back, a count of drops): counted,
    // and said once until the same thing succeeds again.
    void Missed(const plchost::Error& e, bool& failing, const char* what);

    // The window and its counters (store_window.cpp).
    FrontRun Front() const;
    void PopFront(const FrontRun& front);
    plchost::Error PickVictims(std::size_t from, std::uint64_t over, Victims& v);
    void Bury(const Victims& v);
    void FillFromFile();
    std::size_t Find(std::uint64_t seq) const;
    void Admit(std::vector<StoredMessage>& rows, bool covered);
    void Compact();

    // Lock order: writer_, mutex_, dbm_ (see the top of this file).
    std::mutex writer_;
    mutable std::mutex mutex_;
    std::mutex dbm_;
    // Under dbm_; opened and closed by Open and the destructor alone, so
    // that IsOpen is read without it.
    Journal journal_;
    std::vector<StoredMessage> spare_;  // a batch's capacity, kept (under writer_)
    std::vector<StoredMessage> readback_;  // a read-back's rows, kept (under mutex_ and dbm_)

    std::string path_;
    bool opened_ = false;  // Open was called: a store opens once
    std::uint64_t maxbytes_ = 0, memorybytes_ = 0;
    std::uint64_t nextseq_ = 1;
    // Added, not written yet (with a file).
    std::vector<StoredMessage> pending_;
    std::uint64_t pendingbytes_ = 0;
    // Memory only, and with a file the messages the file refused.
    std::map<std::uint64_t, StoredMessage> memory_;  // by seq
    std::uint64_t memorysize_ = 0;
    // The file: diskrows_ rows of diskbytes_ bytes, the newest lastseq_.
    // Every row up to cursor_ is in the window (window_[head_...], by seq);
    // the rows past it are in the file only, all waiting.
    std::uint64_t diskrows_ = 0, diskbytes_ = 0, lastseq_ = 0, cursor_ = 0;
    std::uint64_t outrows_ = 0, outbytes_ = 0;  // of them handed out: not against the bound
    std::vector<Slot> window_;
    std::size_t head_ = 0;      // window_'s first slot
    std::size_t next_ = 0;      // no waiting slot before it
    std::uint64_t waitingbytes_ = 0;  // of the window's waiting slots, against the memory share
    std::uint64_t donecount_ = 0;     // done slots not deleted yet
    std::uint64_t dropped_ = 0, reporteddrops_ = 0, spilled_ = 0, fileerrors_ = 0;
    bool readfailing_ = false, metafailing_ = false;  // said, until a read-back or a count goes in again
    // The file's refusals: a spell runs from a failed write to the next
    // commit; what TakeNews said last, so that each change is said once.
    bool refusing_ = false, saidrefusing_ = false;
    std::uint64_t spells_ = 0, saidspells_ = 0;
    std::string spellerror_;
    std::vector<std::string> news_;  // said once, at the next TakeNews
};

}  // namespace plcnorth

#endif
