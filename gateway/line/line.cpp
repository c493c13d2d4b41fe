#include "line.h"

#include <algorithm>

#include "host/line/stop.h"
#include "host/modbus.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace plcgw {

using namespace plchost::modbus;

namespace {

// How often an idle line's loop comes round, so that its heartbeat shows it
// alive and a reopen is never late by more than this.
constexpr unsigned HEARTBEAT_MS = 250;

}  // namespace

Line::Line(plchost::Driver& driver, Opener open, std::string name, LineOptions options, plchost::Trace& trace,
           Recorder& monitor)
    : driver_(driver), open_(std::move(open)), name_(std::move(name)), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SteadyClock()), trace_(trace),
      monitor_(monitor) {
    options_.session.broadcastms = options_.broadcastms;
    for (unsigned s = 0; s < health_.size(); ++s) health_[s].station = static_cast<std::uint8_t>(s);
    heartbeat_ = clock_.Now();
}

Line::~Line() { Stop(); }

plchost::Error Line::Start() {
    plchost::Error opened = Open();
    if (!opened.ok()) Journal("line", "cannot open the line " + name_ + ": " + opened.text);
    thread_ = std::thread([this] { Loop(); });
    return opened;
}

void Line::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Whoever still waits gets told the line has gone.
    std::vector<TxnPtr> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [owner, fifo] : fifos_) left.insert(left.end(), fifo.txns.begin(), fifo.txns.end());
        fifos_.clear();
        ring_.clear();
        turns_.clear();
        bydeadline_.clear();
        reads_.clear();
        broadcasts_.clear();
        for (auto& w : writesqueued_) w.clear();
        queued_ = 0;
    }
    for (TxnPtr& t : left)
        for (Job& j : t->jobs)
            if (j.done) j.done(ExceptionPdu(j.pdu[0], EX_GATEWAY_PATH));
}

bool Line::Submit(Job job) {
    const std::uint64_t now = clock_.Now();
    if (!job.received) job.received = now;
    if (!job.deadline) job.deadline = job.received + 1000ull * options_.deadlinems;
    const Action& a = job.action;
    std::vector<std::uint8_t> atonce;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return false;
        ++counters_.requests;
        if (a.station != STATION_BROADCAST) {
            StationHealth& h = Health(a.station);
            ++h.requests;
            if (BetweenProbes(h, now)) atonce = ExceptionPdu(job.pdu[0], EX_GATEWAY_TARGET);
        }
        if (atonce.empty() && a.Read()) {
            if (Join(job)) return true;
            atonce = Cached(a, now);
        }
        if (atonce.empty()) {
            if (queued_ >= options_.queuelimit) {
                --counters_.requests;  // the caller answers and counts it
                if (a.station != STATION_BROADCAST) --Health(a.station).requests;
                return false;
            }
            File(std::move(job));
        } else {
            Count(job, atonce, true, now, true);
        }
    }
    if (!atonce.empty()) {
        if (trace_.On())
            trace_.Note("request from " + job.client + " unit " + std::to_string(a.station) + " (" + Describe(a) +
                        "): answered at once: " + plchost::Hex(atonce));
        job.done(std::move(atonce));
        return true;
    }
    cv_.notify_one();
    return true;
}

void Line::Fill(LineSnapshot& s) const {
    std::lock_guard<std::mutex> lock(mu_);
    s.name = name_;
    s.state = open_state_ ? LineState::open : LineState::down;
    s.error = lineerror_;
    s.counters = counters_;
    s.queuedepth = static_cast<unsigned>(queued_);
    s.queuemax = queuemax_;
    s.queuelimit = options_.queuelimit;
    s.p50 = latency_.Percentile(50);
    s.p90 = latency_.Percentile(90);
    s.p99 = latency_.Percentile(99);
    s.samples = latency_.Size();
    s.latency = histogram_;
    s.stations.clear();
    for (unsigned st = 0; st < health_.size(); ++st)
        if (seen_[st]) s.stations.push_back(health_[st]);
    s.heartbeat = heartbeat_.load();
    s.busy = current_ != nullptr;
    s.busysince = current_ ? currentsince_ : 0;
}

// A request's one pass: taken from the queue (Pick), carried on the line
// (Carry: the driver's frames through the session, the answer PDU built
// once), answered to every client it serves (Serve).
void Line::Loop() {
#ifdef __linux__
    // The silence before a frame is waited to the microsecond; the default
    // timer slack of 50 us would lengthen every one of them by that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        heartbeat_ = clock_.Now();
        if (!open_state_ && clock_.Now() >= nextreopen_) {
            lock.unlock();
            if (Reopen()) trace_.Note("line " + name_ + " open again");
            lock.lock();
            continue;
        }
        if (queued_ == 0) {
            std::uint64_t wait = 1000ull * HEARTBEAT_MS;
            if (!open_state_) {
                const std::uint64_t now = clock_.Now();
                wait = std::min(wait, nextreopen_ > now ? nextreopen_ - now : 0);
            }
            clock_.WaitUntil(cv_, lock, clock_.Now() + wait);
            continue;
        }
        const std::uint64_t now = clock_.Now();
        std::vector<Job> late;
        std::uint64_t settlewait = ~0ull;
        TxnPtr t = Pick(now, late, settlewait);
        for (Job& j : late) Count(j, ExceptionPdu(j.pdu[0], EX_GATEWAY_TARGET), true, now);
        lock.unlock();
        for (Job& j : late) {
            if (trace_.On()) trace_.Note("request from " + j.client + " dropped: its deadline passed in the queue");
            j.done(ExceptionPdu(j.pdu[0], EX_GATEWAY_TARGET));
        }
        if (t) Serve(t);
        lock.lock();
        if (!t && late.empty() && settlewait != ~0ull)
            clock_.WaitUntil(cv_, lock, now + std::min<std::uint64_t>(settlewait, 1000ull * HEARTBEAT_MS));
    }
}

// The transaction on the line, then its answer to every job it carries.
void Line::Serve(const TxnPtr& t) {
    Job lead;
    bool open = false;
    {
        // Other clients' identical reads join t->jobs while it is on the
        // line: the exchange works on a copy of the lead request.
        std::lock_guard<std::mutex> lock(mu_);
        lead = t->jobs[0];
        open = open_state_;
    }
    const std::uint8_t station = lead.action.station;
    if (trace_.On())
        trace_.Note("request from " + lead.client + " unit " + std::to_string(station) + ": " + plchost::Hex(lead.pdu) +
                    " (" + Describe(lead.action) + ")");
    plchost::Error ending = plchost::Fail(plchost::Kind::io, station, "line " + name_ + " is not open");
    std::vector<std::uint8_t> answer = ExceptionPdu(lead.pdu[0], EX_GATEWAY_PATH);
    if (open) answer = Carry(lead, ending);
    if (open && ending.kind == plchost::Kind::io && !plchost::StopRequested()) {
        // A device server that dropped an idle connection, a port that went
        // away and came back: the line is opened again at once, and the
        // request goes again if its deadline leaves time; 0A only when the
        // line really does not open.
        open = Reopen();
        if (open) {
            trace_.Note("line " + name_ + " open again; the request goes again");
            answer = Carry(lead, ending);
        }
    }
    // The controller's own answer: data, or its exception.
    const bool fromgateway = !ending.ok() && ending.kind != plchost::Kind::exception;

    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const std::uint64_t end = clock_.Now();
        if (station != STATION_BROADCAST) {
            probing_[station] = false;
            if (open) Judge(Health(station), ending, end);
        }
        if (ending.ok()) Remember(*t, lead.action, answer);
        jobs = std::move(t->jobs);
        current_.reset();
        if (ending.kind == plchost::Kind::refused) {
            counters_.deadline += jobs.size();
            if (station != STATION_BROADCAST) Health(station).deadline += jobs.size();
        }
        for (const Job& j : jobs) Count(j, answer, fromgateway, end);
    }
    if (trace_.On()) trace_.Note("answer to " + lead.client + ": " + plchost::Hex(answer));
    for (Job& j : jobs) j.done(answer);
}

}  // namespace plcgw
