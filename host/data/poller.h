// Polling a compiled tag plan: one scan runs every request once through the
// session and gives every tag's value or its error; the poller keeps the
// statistics (polls, answers, errors by kind, loss, response times) and keeps
// a dead or slow station from stalling the others by backing off from it.
#ifndef PLCRTU_HOST_POLLER_H
#define PLCRTU_HOST_POLLER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/health/clock.h"
#include "host/health/standing.h"
#include "host/session/session.h"
#include "host/data/tags.h"
#include "host/data/values.h"

namespace plchost {

struct PollerOptions {
    unsigned backoffafter = 3;  // consecutive failed requests that put a station in backoff
    unsigned backoffms = 10000;  // then polled no more often than this, until it answers
    // After the line fails (a device server restarted, a USB adapter pulled),
    // the first wait before reopening it, doubling up to reopenmaxms, as
    // serve reopens its line.
    unsigned reopenms = 500;
    unsigned reopenmaxms = 10000;
    // What the backoff, the reopening and the scan classes read; null: the
    // steady clock.
    const Clock* clock = nullptr;
};

// The line under the poller's session, for bringing it back after it failed.
class LineKeeper {
public:
    virtual ~LineKeeper() = default;
    // Closes the failed line at once: a USB adapter pulled and put back
    // keeps its device name only if nothing holds the old one open. The
    // session is not used again until Reopen succeeds.
    virtual void Close() = 0;
    // Opens the line again and attaches the session to it (Session::Attach);
    // ok, or the opener's failure.
    virtual Error Reopen() = 0;
};

struct TagReading {
    Value value;  // when ok
    // Why there is no value: the error of the request that served the tag
    // (its kind, station and exception code as the session gave them, the
    // text naming the element), or the poller's own reason: a station in
    // backoff was not asked (refused: nothing was sent), the line is down
    // (io), a stop came (stopped), the reply did not cover the tag
    // (badreply). A reading starts as not read.
    Error error = Fail(Kind::refused, 0, "not read");
    std::int64_t unixms = 0;  // wall-clock time its reply arrived (or its request failed or was skipped)
    bool fresh = true;  // read this scan; false: its scan class was not due, and this is its last reading

    bool ok() const { return error.ok(); }
};

enum class StationState { ok, failed, backoff };
const char* StationStateName(StationState s);

struct StationReport {
    unsigned station = 0;
    StationState state = StationState::ok;
    unsigned failures = 0;   // consecutive failed requests, after this scan
    unsigned retryms = 0;    // in backoff: time to the next try
};

struct ScanResult {
    unsigned long scan = 0;    // from 1
    std::int64_t unixms = 0;   // wall-clock time the scan started
    double ms = 0;             // how long it took
    bool interrupted = false;  // a stop request cut it short: not counted, not a record
    std::vector<TagReading> readings;  // one a tag, in the tag list's order
    std::vector<StationReport> stations;  // by station number
    // Ok while the line is up when the scan ends; else why it is down: the
    // failure that took it down, or the last reopen's.
    Error line;
};

// Errors by kind, in the order the statistics print them.
enum ErrorKind { ERR_TIMEOUT, ERR_CRC, ERR_EXCEPTION, ERR_OTHERSTATION, ERR_OTHER, ERROR_KINDS };

struct PollStats {
    unsigned long scans = 0;
    unsigned long polls = 0;    // requests sent
    unsigned long answers = 0;  // requests answered with data
    unsigned long errors[ERROR_KINDS] = {};
    unsigned long skipped = 0;  // requests not sent: the station was in backoff
    // The line: how often it failed, how often it was reopened, how many
    // requests were not sent while it was down.
    unsigned long linefailures = 0, reconnects = 0, linedown = 0;
    double downms = 0;  // time the line was down, all told (until the last reopen)
    bool interrupted = false;  // a stop request cut the last scan short
    // Response times of the answers: from the last byte sent to the first
    // byte of the reply, of a request's last frame.
    double minms = 0, maxms = 0, totalms = 0;

    unsigned long Errors() const;
    double LossPercent() const;
    double AvgMs() const { return answers ? totalms / static_cast<double>(answers) : 0; }
};

class Poller {
public:
    // line, when given, is reopened after a transport failure; without it
    // such a failure counts against the station like any other.
    Poller(Session& session, std::vector<Tag> tags, std::vector<Request> plan, PollerOptions options,
           LineKeeper* line = nullptr);

    // Runs every request once. A stop request (host/line/stop.h) ends the
    // scan at once; the result then says interrupted.
    ScanResult Scan();
    // Called after each request of a scan (skipped and not-due ones too),
    // with the scan so far: the request's tags have their readings. backoff:
    // the station is in backoff after it. A north sink publishes from here,
    // so a value goes out as its reply arrives, not when the scan ends.
    using RequestHook = std::function<void(const Request& q, const ScanResult& r, bool backoff)>;
    void OnRequest(RequestHook hook) { onrequest_ = std::move(hook); }
    // Whether the line is down (failed and not reopened yet); why is in
    // each scan's result.
    bool LineDown() const { return linedown_; }
    const PollStats& Stats() const { return stats_; }
    const std::vector<Tag>& Tags() const { return tags_; }
    const std::vector<Request>& Plan() const { return plan_; }

private:
    struct Station {
        // Offline is the poller's backoff: tried again every backoffms, the
        // wait not doubling.
        Standing standing;
        bool tried = false, failed = false, skipped = false;  // this scan
    };
    // A scan's steps. RunRequest: request k of the plan, its readings into
    // r and the hook told; false when a stop cut it short. Its parts: Due
    // (whether its scan class runs this scan, moving on its next time), Ask
    // (the session's read), Answered (the response time, the station there),
    // Fill (the tags' values from the reply), SetAll (every tag of q the one
    // reason it has no value). Interrupt: the rest of the plan from request
    // from stopped; Report: the stations as the scan left them.
    bool RunRequest(std::size_t k, std::uint64_t begin, ScanResult& r);
    bool Due(std::size_t k, std::uint64_t begin);
    Error Ask(const Request& q, std::vector<std::uint16_t>& words, std::vector<std::uint8_t>& bits);
    void Answered(Station& st, std::uint64_t sentat);
    void Fill(const Request& q, const std::vector<std::uint16_t>& words, const std::vector<std::uint8_t>& bits,
              ScanResult& r) const;
    void SetAll(const Request& q, const Error& why, ScanResult& r) const;
    void Interrupt(std::size_t from, ScanResult& r);
    void Report(std::uint64_t end, ScanResult& r) const;

    // Whether the line may be used for the next request: reopens it when it
    // is down and its time has come.
    bool LineUp();
    HealthOptions Policy() const;
    void LineFailed(const Error& why);

    Session& session_;
    LineKeeper* line_;
    bool linedown_ = false;
    Error lineerror_;  // while the line is down
    const Clock& clock_;
    std::uint64_t downsince_ = 0, nextreopen_ = 0;  // clock_
    unsigned reopenwait_ = 0;
    std::vector<Tag> tags_;
    std::vector<Request> plan_;
    PollerOptions options_;
    std::map<unsigned, Station> stations_;
    std::vector<std::uint64_t> due_;  // by request: when its scan class runs next (clock_); 0: at once
    std::vector<TagReading> last_;
    PollStats stats_;
    RequestHook onrequest_;
};

// "2026-12-22T18:30:00.123Z"
std::string IsoTime(std::int64_t unixms);

// The compiled plan as text: each request, what it reads and which tags it serves.
std::string PlanText(const std::vector<Tag>& tags, const std::vector<Request>& plan);

}  // namespace plchost

#endif
