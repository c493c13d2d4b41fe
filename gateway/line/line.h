// One line and its queue: requests from every client wait in one bounded
// queue and go out one at a time, each through the driver and the host's
// session with its station's timeout and tries; each answer goes back to
// whoever asked.
//
// The queue takes its requests in turn by connection (a FIFO per client in a
// ring ordered by when each was last served), so that an oversubscribed
// line gives every client its share; a client's own requests keep their
// order, nothing passes a write to its station that came before it, and
// nothing passes a broadcast. The queue knows its deadlines: a request whose deadline passed,
// whose client has gone, or that the line cannot reach before its deadline
// (the queued transactions' line time ahead of it, from their frames at the
// line's baud) never reaches the line and is answered 0B at once; an
// offline station is answered 0B at once, but for one probe per backoff
// interval. Identical reads from several clients ride on one transaction
// while it waits or is on the line, unless a write to that station came
// between them. Pick, prune and the coalescing lookup cost O(log n) in the
// queue's depth, plus, for the pick, a walk over the connections that have
// a request waiting (bounded by the connection limit).
//
// Threads: the line runs on a thread of its own, because the transports
// block. Submit and Fill are called from other threads (the io thread, the
// status page); the queue, the stations, the counters and the cache are
// under mu_. The transport and the session belong to the line's thread.
//
// Its jobs, a file each: line.cpp the thread, Submit and a request's pass;
// queue.cpp the turns, the indexes, coalescing and the cache; exchange.cpp
// the deadline budget and the action through the session; health.cpp the
// stations' health and backoff; reopen.cpp opening the line again; count.cpp
// the counters. The timers read the clock in options.clock (host/health/clock.h).
#ifndef PLCRTU_GATEWAY_LINE_H
#define PLCRTU_GATEWAY_LINE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/line/transport.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/health/clock.h"
#include "counters.h"
#include "mapping.h"

namespace plcgw {

// The timers read the host side's clock.
using plchost::Clock;
using plchost::SteadyClock;

// A station's own reply timeout and tries; 0 takes the line's.
struct StationOptions {
    unsigned timeoutms = 0;
    unsigned tries = 0;
};

// One try per frame by default: with clients that give up after a second,
// a retry to a dead station only makes everyone behind it wait longer.
constexpr unsigned GATEWAY_TRIES = 1;

struct LineOptions {
    LineOptions() { session.tries = GATEWAY_TRIES; }
    plchost::SessionOptions session;  // line settings, reply timeout, tries per frame
    unsigned queuelimit = 256;        // transactions waiting for the line; past it, exception 06
    unsigned offlineafter = 3;        // requests in a row without an answer mark a station offline
    unsigned backoffms = 1000;        // first wait between probes of an offline station, doubling
    unsigned backoffmaxms = 30000;
    unsigned reopenms = 500;          // first wait before reopening a failed line, doubling
    unsigned reopenmaxms = 10000;
    unsigned broadcastms = 100;       // time the stations get to act on a broadcast
    unsigned deadlinems = 1000;       // a request not on the line this long after it came is dropped
    unsigned cachems = 0;             // answer a repeated read from one at most this old; 0: off
    std::map<unsigned, StationOptions> stations;
    Clock* clock = nullptr;           // what the line's timers read and its thread waits on; null: the steady clock
};

// One request for the line.
struct Job {
    Action action;
    std::vector<std::uint8_t> pdu;  // the request as received, function code first
    std::string client;             // for the trace and the error list
    std::uint64_t received = 0;     // the line's clock when the request was complete; 0: when submitted
    std::uint64_t deadline = 0;     // the line's clock past which it is not carried out; 0: received + deadlinems
    // False once the requester has gone: its request is not carried out.
    std::shared_ptr<std::atomic<bool>> alive;
    // Gets the answer PDU (normal or exception), on the line's thread or,
    // for an answer decided at once, on the caller's of Submit.
    std::function<void(std::vector<std::uint8_t>)> done;
};

// Opens the line: a serial port, a TCP connection to a device server, the
// simulator. Called again after the line fails. The transport into out and
// ok, or the failure as the host library's openers return it.
using Opener = std::function<plchost::Error(std::unique_ptr<plchost::Transport>& out)>;

class Line {
public:
    Line(plchost::Driver& driver, Opener open, std::string name, LineOptions options, plchost::Trace& trace,
         Recorder& monitor);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the line once in the caller's thread (the opener's failure when
    // that fails; the line then goes on trying in the background) and starts
    // the line's thread.
    plchost::Error Start();
    // Stops the thread; whoever still waits is answered 0A.
    void Stop();

    // Takes a job: queued, joined to an identical read, or answered at once
    // (offline station, cached read). False when the queue is full: the
    // caller answers 06.
    bool Submit(Job job);

    // The line's part of a snapshot (any thread).
    void Fill(LineSnapshot& s) const;
    const std::string& Name() const { return name_; }

private:
    // One transaction on the line and every job it answers, and where it is
    // held in the queue's indexes while it waits.
    struct Txn;
    using TxnPtr = std::shared_ptr<Txn>;
    using Owner = const void*;  // the connection a transaction came from (its alive flag)
    struct Fifo {
        std::list<TxnPtr> txns;
        std::uint64_t turn = 0;  // when the connection was last served: its place in the ring
    };
    struct Txn {
        std::vector<Job> jobs;
        bool joinable = false;    // a read no write to its station has come after
        std::uint64_t seq = 0;    // arrival order across every connection
        std::uint64_t cost = 0;   // its estimated line time, microseconds
        std::uint64_t writes = 0; // the station's write count when it was queued
        Owner owner = nullptr;
        std::uint8_t station = 0;
        bool write = false;
        std::list<TxnPtr>::iterator infifo;
        std::multimap<std::uint64_t, TxnPtr>::iterator bydeadline;
        std::unordered_multimap<std::uint64_t, TxnPtr>::iterator inreads;
        bool inreadsindex = false;
    };
    struct CacheEntry {
        std::vector<std::uint8_t> answer;
        std::uint64_t began = 0;  // the clock when its transaction went to the line
    };

    // The line's thread, and a request's one pass (line.cpp).
    void Loop();
    void Serve(const TxnPtr& t);

    // The queue (queue.cpp), under mu_.
    TxnPtr Pick(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait);
    // Pick's steps: while a broadcast waits, the oldest that may go up to
    // it; otherwise the next connection in turn whose transaction may go,
    // answering on the way those the line cannot reach in time.
    TxnPtr PickUpToBroadcast(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait);
    TxnPtr PickInTurn(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait);
    // The front of a connection's FIFO once its dead jobs are dropped into
    // late; null when nothing of it is left.
    TxnPtr FrontOf(Owner o, std::uint64_t now, std::vector<Job>& late);
    // Takes x off the queue for the line; its connection goes to the ring's end.
    TxnPtr Take(const TxnPtr& x, std::uint64_t now);
    // The silence x's station still owes the line after its failed try, where
    // the line keeps one (0: none).
    std::uint64_t SettleLeft(const Txn& x) const;
    // Whether a try of x started at start can end before its last deadline.
    bool Reachable(const Txn& x, std::uint64_t start) const;
    // The same read waiting or on the line takes job too; false when there is none.
    bool Join(Job& job);
    // A new transaction for job at the end of its connection's FIFO.
    void File(Job job);
    // The answer of a read at most cachems old, counted as cached; empty: none.
    std::vector<std::uint8_t> Cached(const Action& a, std::uint64_t now);
    // Keeps the answer of t, a read, for the cache.
    void Remember(const Txn& t, const Action& a, const std::vector<std::uint8_t>& answer);
    // Under mu_: the queue's indexes.
    void Enqueue(const TxnPtr& t);
    void Unqueue(const TxnPtr& t);
    // Drops the jobs of every queued transaction whose earliest deadline has
    // passed, in deadline order, into late.
    void Expire(std::uint64_t now, std::vector<Job>& late);
    // Moves every job of t into late as past its deadline; unreachable: it
    // would have been, before the line could reach it.
    void Late(Txn& t, std::vector<Job>& late, bool unreachable);
    bool Joinable(const Txn& t) const;
    // The estimated line time of a transaction of this action.
    std::uint64_t Cost(const Action& a) const;
    // The least a try of this action must be given to be worth sending: its
    // request's wire time, its timeout, the margin for the answer's way back;
    // the least timeout alone: the answer's wire time and the controller's
    // time to answer. The queue and the exchange decide by the same figures,
    // so that a request taken from the queue is not then refused.
    std::uint64_t LeastMicros(const Action& a) const;
    std::uint64_t LeastTimeoutMicros(const Action& a) const;
    // Takes the jobs of a transaction that may still go; false when none.
    bool Prune(Txn& t, std::uint64_t now, std::vector<Job>& late);

    // Opening the line (reopen.cpp). Reopen opens it again, counts the try
    // and says in the journal when it opened.
    plchost::Error Open();
    bool Reopen();
    void LineFailed(const std::string& why);

    // The exchange (exchange.cpp), on the line's thread. Carry: the lead
    // job's exchange on the line, the answer PDU and how it ended: ok for an
    // answer, the session's error (an exception, the line failed, no answer
    // fit to use), or one of kind refused for a request not sent because
    // its deadline left no time for a try. Its steps:
    std::vector<std::uint8_t> Carry(const Job& job, plchost::Error& ending);
    // Puts the station's timeout on the session and gives its tries (a probe
    // of an offline station gets one).
    unsigned StationSettings(const Action& a);
    // Cuts the tries and the session's timeout to end before the job's
    // deadline; false when not even one try of the least useful length fits.
    bool FitDeadline(const Job& job, unsigned& tries);
    // The driver's operations for the action through the session; a reply
    // short of what the action asked for is a bad reply.
    plchost::Error Exchange(const Action& a, std::vector<std::uint16_t>& words, std::vector<std::uint8_t>& bits);
    // The answer to a failed exchange.
    std::vector<std::uint8_t> Failed(const Job& job, const plchost::Error& e);

    // Station health (health.cpp), under mu_.
    StationHealth& Health(std::uint8_t station);
    // The station's health after an exchange that ended so: an answer or an
    // exception is the station there; no answer counts against it; a line
    // that failed, a stop and a request not sent do not, but for a request
    // whose time went on the silence the station's own failed try owed.
    void Judge(StationHealth& h, const plchost::Error& ending, std::uint64_t now);
    // An offline station's request between its probes, counted as skipped.
    bool BetweenProbes(StationHealth& h, std::uint64_t now);

    // The counters (count.cpp). Count, under mu_: an answer given.
    void Count(const Job& job, const std::vector<std::uint8_t>& answer, bool fromgateway, std::uint64_t now,
               bool atonce = false);
    // An exchange's tries by kind, into the line's and its station's counters.
    void CountExchange(std::uint8_t station, const plchost::SessionCounters& before,
                       const plchost::SessionCounters& after);
    // A state change of the line (key "line") or of a station ("station N").
    void Journal(const std::string& key, const std::string& text) { monitor_.Change("line " + name_ + ": " + key, text); }
    // A write to station (0: every station) closes the reads that might
    // have seen the memory before it.
    void WriteComing(std::uint8_t station);
    static bool SameRead(const Action& a, const Action& b);
    static std::uint64_t CacheKey(const Action& a);

    plchost::Driver& driver_;
    Opener open_;
    std::string name_;
    LineOptions options_;
    Clock& clock_;
    plchost::Trace& trace_;
    Recorder& monitor_;  // the gateway's Monitor

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<Owner, Fifo> fifos_;  // the waiting transactions by connection
    // The connections with a transaction waiting, the least recently served
    // first: a connection whose request was refused keeps its place.
    std::set<std::pair<std::uint64_t, Owner>> ring_;
    std::unordered_map<Owner, std::uint64_t> turns_;  // the last turn of connections with nothing waiting
    std::uint64_t turn_ = 0;
    std::multimap<std::uint64_t, TxnPtr> bydeadline_;      // by their lead job's deadline
    std::unordered_multimap<std::uint64_t, TxnPtr> reads_;  // joinable reads by CacheKey
    std::map<std::uint64_t, TxnPtr> broadcasts_;           // waiting broadcasts by seq
    std::array<std::set<std::uint64_t>, 256> writesqueued_;  // waiting writes by station, by seq
    std::size_t queued_ = 0;
    std::uint64_t nextseq_ = 0;
    std::array<std::uint64_t, 256> writes_{};  // writes queued per station, a broadcast counting for all
    TxnPtr current_;  // on the line now
    std::uint64_t currentsince_ = 0;
    unsigned queuemax_ = 0;
    bool stop_ = false;
    bool open_state_ = false;
    bool realtime_ = false;  // the line's transport takes wire time (not the in-process simulator)
    std::string lineerror_;
    std::uint64_t nextreopen_ = 0;
    unsigned reopenwait_ = 0;
    std::array<StationHealth, 256> health_{};
    std::array<bool, 256> seen_{};
    std::array<bool, 256> probing_{};  // a probe of this offline station is queued or on the line
    std::map<std::uint64_t, CacheEntry> cache_;
    Counters counters_;
    LatencyWindow latency_;
    Histogram histogram_;
    std::atomic<std::uint64_t> heartbeat_{0};

    // Owned by the line's thread.
    std::unique_ptr<plchost::Transport> transport_;
    std::unique_ptr<plchost::Session> session_;
    std::thread thread_;
};

}  // namespace plcgw

#endif
