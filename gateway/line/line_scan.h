// serve's own scans of a line's tags. Each request of the compiled plan goes
// to the line's queue as a job like a client's, with the scan interval as its
// deadline, so that the scans and the clients share the line by deadline and
// by turns; the answers decode into the readings `poll` makes, for the north
// and the status page.
#ifndef PLCRTU_GATEWAY_LINE_SCAN_H
#define PLCRTU_GATEWAY_LINE_SCAN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/health/clock.h"
#include "line.h"

namespace plcgw {

// The job for one request of a plan: a read of holding registers (word
// areas) or coils (bit areas) at the area's Modbus address, as a client
// would ask for it, so that the line may coalesce it with a client's
// identical read. False with the reason when the request has no such form
// (a block read, a count past one Modbus reply).
bool ScanAction(const plchost::Request& q, Action& action, std::vector<std::uint8_t>& pdu, std::string& error);

// A request's readings from the answer PDU: each tag of q its value, or the
// error naming the station and the tag. answer may be an exception.
void ScanReadings(const std::vector<plchost::Tag>& tags, const plchost::Request& q,
                  const std::vector<std::uint8_t>& answer, std::int64_t unixms, plchost::ScanResult& r);

class LineScanner {
public:
    using Submit = std::function<bool(Job)>;
    // Whether the line holds a station offline (its jobs answered 0B at
    // once): the north then marks its last values stale.
    using Offline = std::function<bool(unsigned station)>;
    // The plan must hold only requests ScanAction takes (CompileOptions with
    // blockreads off and at most MAXREADREGS registers a request).
    // clock: the line's (its jobs' deadlines are on it), and what the scan
    // classes and the readings' stamps read; null: SteadyClock().
    LineScanner(std::string name, Submit submit, Offline offline, std::vector<plchost::Tag> tags,
                std::vector<plchost::Request> plan, plchost::Clock* clock = nullptr);

    // Runs every due request once through the queue, each with a deadline of
    // deadlinems from now, and waits for their answers (bounded: the line
    // answers every job by its deadline; past that and a margin the request
    // is given up as unanswered). hook sees each request as its answer
    // arrives, on the caller's thread. stop ends the wait early; the scan is
    // then interrupted.
    plchost::ScanResult Scan(unsigned deadlinems, const std::atomic<bool>& stop,
                             const plchost::Poller::RequestHook& hook = nullptr);
    // Writes a tag's words (a bit: one word, 0 or 1) through the queue, as a
    // client's write (function 16, or 05 for a bit), due within deadlinems;
    // waits for the answer as Scan does. False with the reason naming the
    // station and the tag.
    bool Write(const plchost::Tag& tag, const std::vector<std::uint16_t>& words, unsigned deadlinems,
               const std::atomic<bool>& stop, std::string& error);
    // Makes the jobs still queued go unanswered (their requester has gone).
    void Abandon();

    const std::vector<plchost::Tag>& Tags() const { return tags_; }
    const std::vector<plchost::Request>& Plan() const { return plan_; }

private:
    std::string name_;
    plchost::Clock& clock_;
    Submit submit_;
    Offline offline_;
    std::vector<plchost::Tag> tags_;
    std::vector<plchost::Request> plan_;
    std::vector<std::uint64_t> due_;  // by request: when its scan class runs next (clock_); 0: at once
    std::vector<plchost::TagReading> last_;
    std::shared_ptr<std::atomic<bool>> alive_;
    unsigned long scans_ = 0;
};

}  // namespace plcgw

#endif
