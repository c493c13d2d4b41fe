#include "line.h"

#include <algorithm>
#include <chrono>

#include "host/line/stop.h"
#include "host/modbus.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace plcgw {

using namespace plchost::modbus;
using plchost::Failure;
using plchost::NowMicros;

namespace {

// How often an idle line's loop comes round, so that its heartbeat shows it
// alive and a reopen is never late by more than this.
constexpr unsigned HEARTBEAT_MS = 250;
// Connections with nothing queued whose last turn is remembered.
constexpr std::size_t TURNS_KEPT = 4096;
// Cached reads kept at most; the oldest go first.
constexpr std::size_t CACHE_LIMIT = 1024;

void AddCounters(Counters& c, const plchost::SessionCounters& after, const plchost::SessionCounters& before) {
    c.frames += after.frames - before.frames;
    c.tries += after.tries - before.tries;
    c.timeouts += after.timeouts - before.timeouts;
    c.crcerrors += after.badcrc - before.badcrc;
    c.otherstation += after.otherstation - before.otherstation;
    c.badreply += after.badreply - before.badreply;
}

bool IsRead(const Action& a) { return a.kind == Kind::readwords || a.kind == Kind::readbits; }

// A try is never cut shorter than its answer's wire time and this: a
// controller needs its time to answer, and a try it cannot answer in is
// wasted.
constexpr unsigned MIN_TIMEOUT_MS = 50;
// What the answer needs after the exchange to reach the client in time.
constexpr unsigned DEADLINE_MARGIN_MS = 50;

// The bytes of a request's frame and of its answer, as the line carries
// them (station, PDU, CRC): for the time a try takes.
struct FrameLengths {
    std::size_t send = 0, recv = 0;
    std::uint64_t WireMicros(const plchost::LineSettings& line) const {
        return static_cast<std::uint64_t>(static_cast<double>(send + recv) * line.CharBits() * 1e6 / line.baud);
    }
};
FrameLengths Lengths(const Action& a) {
    constexpr std::size_t FIXED = 8, RTU_OVERHEAD = 5;  // station, fc, byte count, CRC
    switch (a.kind) {
    case Kind::readwords: return {FIXED, RTU_OVERHEAD + 2u * a.count};
    case Kind::readbits: return {FIXED, RTU_OVERHEAD + 2u * std::min<std::size_t>(MAXGROUPS, (a.count + 31u) / 16u)};
    case Kind::writewords: return {a.count == 1 ? FIXED : FIXED + 1 + 2u * a.count, FIXED};
    case Kind::setbit: return {FIXED, FIXED};
    }
    return {FIXED, FIXED};
}

}  // namespace

Line::Line(plchost::Driver& driver, Opener open, std::string name, LineOptions options, plchost::Trace& trace,
           Monitor& monitor)
    : driver_(driver), open_(std::move(open)), name_(std::move(name)), options_(std::move(options)), trace_(trace),
      monitor_(monitor) {
    options_.session.broadcastms = options_.broadcastms;
    for (unsigned s = 0; s < health_.size(); ++s) health_[s].station = static_cast<std::uint8_t>(s);
    heartbeat_ = NowMicros();
}

Line::~Line() { Stop(); }

bool Line::Open(std::string& error) {
    std::unique_ptr<plchost::Transport> t = open_(error);
    std::lock_guard<std::mutex> lock(mu_);
    if (!t) {
        open_state_ = false;
        lineerror_ = error;
        reopenwait_ = reopenwait_ ? std::min(2 * reopenwait_, options_.reopenmaxms) : options_.reopenms;
        nextreopen_ = NowMicros() + 1000ull * reopenwait_;
        return false;
    }
    transport_ = std::move(t);
    realtime_ = transport_->GapMicros() > 0;
    session_ = std::make_unique<plchost::Session>(driver_, *transport_, options_.session, trace_);
    open_state_ = true;
    lineerror_.clear();
    reopenwait_ = 0;
    return true;
}

bool Line::Start(std::string& error) {
    const bool ok = Open(error);
    if (!ok) Journal("line", "cannot open the line " + name_ + ": " + error);
    thread_ = std::thread([this] { Loop(); });
    return ok;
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

bool Line::SameRead(const Action& a, const Action& b) {
    return a.kind == b.kind && a.station == b.station && a.addr == b.addr && a.count == b.count;
}

std::uint64_t Line::CacheKey(const Action& a) {
    return std::uint64_t(a.kind == Kind::readbits) << 48 | std::uint64_t(a.station) << 32 | std::uint64_t(a.addr) << 16 |
           a.count;
}

void Line::WriteComing(std::uint8_t station) {
    // Bits and registers may be two views of the same memory: a write to a
    // station closes every read of it, not only those it overlaps. The
    // queued reads see it by their station's write count.
    auto touches = [station](const Txn& t) { return station == STATION_BROADCAST || t.jobs[0].action.station == station; };
    if (current_ && touches(*current_)) current_->joinable = false;
    if (station == STATION_BROADCAST)
        for (std::uint64_t& w : writes_) ++w;
    else
        ++writes_[station];
    for (auto it = cache_.begin(); it != cache_.end();)
        if (station == STATION_BROADCAST || ((it->first >> 32) & 0xFF) == station) it = cache_.erase(it);
        else ++it;
}

bool Line::Joinable(const Txn& t) const { return t.joinable && t.writes == writes_[t.jobs[0].action.station]; }

std::uint64_t Line::Cost(const Action& a) const {
    const plchost::LineSettings& line = options_.session.line;
    const std::uint64_t frames = a.kind == Kind::readbits ? BitChunks(a.addr, a.count).size() : 1;
    // Each frame: its bytes both ways, and the silence before the request
    // and before the answer.
    return Lengths(a).WireMicros(line) + frames * 2 * line.SilenceMicros();
}

std::uint64_t Line::LeastMicros(const Action& a) const {
    const FrameLengths len = Lengths(a);
    return FrameLengths{len.send, 0}.WireMicros(options_.session.line) + LeastTimeoutMicros(a) +
           1000ull * DEADLINE_MARGIN_MS;
}

std::uint64_t Line::LeastTimeoutMicros(const Action& a) const {
    return FrameLengths{0, Lengths(a).recv}.WireMicros(options_.session.line) + 1000ull * MIN_TIMEOUT_MS;
}

void Line::Enqueue(const TxnPtr& t) {
    const Action& a = t->jobs[0].action;
    t->seq = nextseq_++;
    t->writes = writes_[a.station];
    t->station = a.station;
    t->write = a.Write() && a.station != STATION_BROADCAST;
    Fifo& f = fifos_[t->owner];
    if (f.txns.empty()) {
        auto known = turns_.find(t->owner);
        f.turn = known != turns_.end() ? known->second : ++turn_;
        if (known != turns_.end()) turns_.erase(known);
        ring_.emplace(f.turn, t->owner);
    }
    t->infifo = f.txns.insert(f.txns.end(), t);
    t->bydeadline = bydeadline_.emplace(t->jobs[0].deadline, t);
    if (t->joinable) {
        t->inreads = reads_.emplace(CacheKey(a), t);
        t->inreadsindex = true;
    }
    if (a.station == STATION_BROADCAST) broadcasts_.emplace(t->seq, t);
    else if (a.Write()) writesqueued_[a.station].insert(t->seq);
    ++queued_;
    queuemax_ = std::max(queuemax_, static_cast<unsigned>(queued_));
}

void Line::Unqueue(const TxnPtr& t) {
    auto f = fifos_.find(t->owner);
    f->second.txns.erase(t->infifo);
    if (f->second.txns.empty()) {
        ring_.erase({f->second.turn, t->owner});
        // Kept for the connection's next request; bounded by forgetting
        // all of them at once now and then (a connection that comes back
        // then starts at the ring's end, as a new one does).
        if (turns_.size() >= TURNS_KEPT) turns_.clear();
        turns_[t->owner] = f->second.turn;
        fifos_.erase(f);
    }
    bydeadline_.erase(t->bydeadline);
    if (t->inreadsindex) reads_.erase(t->inreads);
    t->inreadsindex = false;
    broadcasts_.erase(t->seq);
    if (t->write) writesqueued_[t->station].erase(t->seq);
    --queued_;
}

void Line::Expire(std::uint64_t now, std::vector<Job>& late) {
    while (!bydeadline_.empty() && bydeadline_.begin()->first < now) {
        const TxnPtr t = bydeadline_.begin()->second;
        const std::uint8_t st = t->jobs[0].action.station;
        if (!Prune(*t, now, late)) {
            if (st != STATION_BROADCAST) probing_[st] = false;
            Unqueue(t);
            continue;
        }
        // Jobs joined later keep it: it is filed again by the earliest of theirs.
        std::uint64_t first = ~0ull;
        for (const Job& j : t->jobs) first = std::min(first, j.deadline);
        bydeadline_.erase(t->bydeadline);
        t->bydeadline = bydeadline_.emplace(first, t);
    }
}

void Line::Late(Txn& t, std::vector<Job>& late, bool unreachable) {
    for (Job& j : t.jobs) {
        if (j.alive && !j.alive->load()) {
            ++counters_.dropped;
            continue;
        }
        ++counters_.deadline;
        if (unreachable) ++counters_.unreachable;
        if (j.action.station != STATION_BROADCAST) ++Health(j.action.station).deadline;
        late.push_back(std::move(j));
    }
    t.jobs.clear();
}

bool Line::Submit(Job job) {
    const std::uint64_t now = NowMicros();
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
            // An offline station gets one probe per backoff interval; the
            // requests in between are answered at once.
            if (h.offline && (now < h.nextprobe || probing_[a.station])) {
                ++h.skipped;
                ++counters_.offline;
                atonce = ExceptionPdu(job.pdu[0], EX_GATEWAY_TARGET);
            }
        }
        if (atonce.empty() && IsRead(a)) {
            // The same read already waiting or on the line answers this one too.
            auto join = [&](const TxnPtr& t) {
                t->jobs.push_back(std::move(job));
                ++counters_.coalesced;
                ++Health(a.station).coalesced;
                return true;
            };
            if (current_ && current_->joinable && SameRead(current_->jobs[0].action, a)) return join(current_);
            const auto range = reads_.equal_range(CacheKey(a));
            for (auto it = range.first; it != range.second; ++it)
                if (Joinable(*it->second) && SameRead(it->second->jobs[0].action, a)) return join(it->second);
            if (options_.cachems) {
                auto c = cache_.find(CacheKey(a));
                if (c != cache_.end() && now - c->second.began <= 1000ull * options_.cachems) {
                    ++counters_.cached;
                    ++Health(a.station).cached;
                    atonce = c->second.answer;
                }
            }
        }
        const std::uint64_t cost = Cost(a);
        if (atonce.empty()) {
            if (queued_ >= options_.queuelimit) {
                --counters_.requests;  // the caller answers and counts it
                if (a.station != STATION_BROADCAST) --Health(a.station).requests;
                return false;
            }
            if (a.Write()) WriteComing(a.station);
            if (a.station != STATION_BROADCAST && health_[a.station].offline) probing_[a.station] = true;
            auto t = std::make_shared<Txn>();
            t->joinable = IsRead(a);
            t->cost = cost;
            t->owner = job.alive.get();
            t->jobs.push_back(std::move(job));
            Enqueue(t);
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

bool Line::Prune(Txn& t, std::uint64_t now, std::vector<Job>& late) {
    std::vector<Job> keep;
    for (Job& j : t.jobs) {
        if (j.alive && !j.alive->load()) {
            ++counters_.dropped;
        } else if (now > j.deadline) {
            ++counters_.deadline;
            if (j.action.station != STATION_BROADCAST) ++Health(j.action.station).deadline;
            late.push_back(std::move(j));
        } else {
            keep.push_back(std::move(j));
        }
    }
    t.jobs = std::move(keep);
    return !t.jobs.empty();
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
        heartbeat_ = NowMicros();
        if (!open_state_ && NowMicros() >= nextreopen_) {
            lock.unlock();
            std::string error;
            const bool ok = Open(error);
            if (ok) {
                Journal("line", "line " + name_ + " open again");
                trace_.Note("line " + name_ + " open again");
            }
            lock.lock();
            ++counters_.reopens;
            continue;
        }
        if (queued_ == 0) {
            std::uint64_t wait = 1000ull * HEARTBEAT_MS;
            if (!open_state_) {
                const std::uint64_t now = NowMicros();
                wait = std::min(wait, nextreopen_ > now ? nextreopen_ - now : 0);
            }
            cv_.wait_for(lock, std::chrono::microseconds(wait));
            continue;
        }
        const std::uint64_t now = NowMicros();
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
            cv_.wait_for(lock, std::chrono::microseconds(std::min<std::uint64_t>(settlewait, 1000ull * HEARTBEAT_MS)));
    }
}

// Under mu_. The next transaction that may go, taken in turn by connection:
// the first connection of the ring whose oldest transaction may go gives it,
// and goes to the ring's end. A station that owes the line a silence after
// its failed try waits for it while the other connections are served. While
// a broadcast waits the queue is served in arrival order up to it, and
// nothing passes it. What is past its deadline, or whose client has gone, is
// dropped on the way, into late. settlewait gets the shortest silence still
// owed when nothing may go.
Line::TxnPtr Line::Pick(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait) {
    Expire(now, late);
    // The in-process simulator keeps no silence and waits in its own
    // virtual time, not the clock's: there the session waits for itself.
    const bool realtime = transport_ && transport_->GapMicros() > 0;
    auto settleleft = [&](const Txn& x) -> std::uint64_t {
        const std::uint8_t st = x.jobs[0].action.station;
        if (st == STATION_BROADCAST || !realtime || !session_ || !open_state_) return 0;
        return session_->SettleLeftMicros(st);
    };
    // The front of a connection's FIFO once its dead jobs are dropped; null
    // when nothing of it is left.
    auto front = [&](Owner o) -> TxnPtr {
        for (;;) {
            auto f = fifos_.find(o);
            if (f == fifos_.end()) return nullptr;
            TxnPtr x = f->second.txns.front();
            const std::uint8_t st = x->jobs[0].action.station;
            if (Prune(*x, now, late)) return x;
            if (st != STATION_BROADCAST) probing_[st] = false;
            Unqueue(x);
        }
    };
    auto take = [&](const TxnPtr& x) {
        const Owner o = x->owner;
        Unqueue(x);
        // Its connection, served now, waits for its next turn at the end.
        ++turn_;
        auto f = fifos_.find(o);
        if (f != fifos_.end()) {
            ring_.erase({f->second.turn, o});
            f->second.turn = turn_;
            ring_.emplace(turn_, o);
        } else {
            turns_[o] = turn_;
        }
        current_ = x;
        currentsince_ = now;
        return x;
    };
    if (!broadcasts_.empty()) {
        const std::uint64_t barrier = broadcasts_.begin()->first;
        TxnPtr best;
        for (auto it = ring_.begin(); it != ring_.end();) {
            const Owner o = (it++)->second;  // front() may drop o from the ring
            TxnPtr x = front(o);
            if (!x || x->seq > barrier) continue;
            if (x->seq == barrier) {
                if (!best) best = x;  // only when nothing older is left
                continue;
            }
            const std::uint64_t settle = settleleft(*x);
            if (settle) {
                settlewait = std::min(settlewait, settle);
                continue;
            }
            if (!best || best->seq == barrier || x->seq < best->seq) best = x;
        }
        if (best && best->seq == barrier) {
            // The broadcast goes only once everything before it has gone.
            for (const auto& [turn, o] : ring_) {
                auto f = fifos_.find(o);
                if (f->second.txns.front()->seq < barrier) return nullptr;
            }
        }
        return best ? take(best) : nullptr;
    }
    // In the ring's order, the line time ahead of each connection's next
    // transaction: one the line cannot reach before its deadline is
    // answered 0B now, and its connection keeps its place for the next.
    // Only each connection's first counts: its others come rounds later. The
    // walk costs O(connections); without wire time (the in-process
    // simulator) there is nothing to check past the one picked.
    TxnPtr pick;
    std::uint64_t ahead = 0;
    for (auto it = ring_.begin(); it != ring_.end() && !(pick && !realtime_);) {
        const Owner o = (it++)->second;  // front() and Late() may take o out of the ring
        TxnPtr x = front(o);
        if (!x) continue;
        const std::uint8_t st = x->jobs[0].action.station;
        std::uint64_t last = 0;
        for (const Job& j : x->jobs) last = std::max(last, j.deadline);
        const std::uint64_t settle = settleleft(*x);
        if (realtime_ && st != STATION_BROADCAST && now + ahead + settle + LeastMicros(x->jobs[0].action) > last) {
            Late(*x, late, true);
            probing_[st] = false;
            // Its time went on the silence its station's own failed try owes.
            if (settle) Judge(Health(st), Ending::deadline, now);
            Unqueue(x);
            continue;
        }
        // Nothing passes a write to its station that came before it: a read
        // that came after a write sees what the write left.
        const std::set<std::uint64_t>& w = writesqueued_[st];
        const bool behindwrite = !w.empty() && *w.begin() < x->seq;
        if (pick || behindwrite) {
            ahead += x->cost;
            continue;
        }
        if (settle == 0) {
            pick = x;
            ahead += x->cost;
        } else {
            settlewait = std::min(settlewait, settle);
            ahead += settle;
        }
    }
    return pick ? take(pick) : nullptr;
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
    Ending ending = Ending::gateway;
    std::vector<std::uint8_t> answer = open ? Carry(lead, ending) : ExceptionPdu(lead.pdu[0], EX_GATEWAY_PATH);
    if (ending == Ending::linefailed && !plchost::StopRequested()) {
        // A device server that dropped an idle connection, a port that went
        // away and came back: the line is opened again at once, and the
        // request goes again if its deadline leaves time; 0A only when the
        // line really does not open.
        std::string why;
        open = Open(why);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++counters_.reopens;
        }
        if (open) {
            Journal("line", "line " + name_ + " open again");
            trace_.Note("line " + name_ + " open again; the request goes again");
            answer = Carry(lead, ending);
        }
    }
    const bool fromgateway = ending != Ending::answer && ending != Ending::exception;

    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const std::uint64_t end = NowMicros();
        if (station != STATION_BROADCAST) {
            probing_[station] = false;
            if (open) Judge(Health(station), ending, end);
        }
        if (ending == Ending::answer && IsRead(lead.action) && options_.cachems && t->joinable) {
            if (cache_.size() >= CACHE_LIMIT) {
                auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& x, const auto& y) {
                    return x.second.began < y.second.began;
                });
                cache_.erase(oldest);
            }
            cache_[CacheKey(lead.action)] = {answer, currentsince_};
        }
        jobs = std::move(t->jobs);
        current_.reset();
        if (ending == Ending::deadline) {
            counters_.deadline += jobs.size();
            if (station != STATION_BROADCAST) Health(station).deadline += jobs.size();
        }
        for (const Job& j : jobs) Count(j, answer, fromgateway, end);
    }
    if (trace_.On()) trace_.Note("answer to " + lead.client + ": " + plchost::Hex(answer));
    for (Job& j : jobs) j.done(answer);
}

// Under mu_.
void Line::Count(const Job& job, const std::vector<std::uint8_t>& answer, bool fromgateway, std::uint64_t now,
                 bool atonce) {
    const bool exception = answer.size() > 1 && (answer[0] & EXCEPTION_FLAG);
    if (exception) ++counters_.exceptions;
    else ++counters_.answers;
    if (exception && fromgateway) ++counters_.gateway;
    if (job.action.station == STATION_BROADCAST) ++counters_.broadcasts;
    // An answer given at once (an offline station, a cached read, a request
    // the line could not reach) says nothing of the line's speed: it would
    // only make the line look faster than it is.
    if (atonce) return;
    const std::uint64_t took = now - job.received;
    latency_.Add(took);
    histogram_.Add(took);
    if (job.action.station != STATION_BROADCAST && !fromgateway) health_[job.action.station].latency.Add(took);
    monitor_.Latency(took);
}

StationHealth& Line::Health(std::uint8_t station) {
    seen_[station] = true;
    return health_[station];
}

void Line::Judge(StationHealth& h, Ending ending, std::uint64_t now) {
    if (ending == Ending::answer || ending == Ending::exception) {
        ++h.answers;
        if (ending == Ending::exception) ++h.exceptions;
        if (h.offline)
            Journal("station " + std::to_string(h.station),
                    "line " + name_ + " station " + std::to_string(h.station) + " answers again");
        h.offline = false;
        h.state = StationState::online;
        h.consecutive = 0;
        h.backoffms = 0;
        h.lastanswer = now;
        return;
    }
    // A request whose time went on the silence the station's own failed try
    // owes the line got no answer because of the station: it counts, or a
    // dead station with one long try would need twice the requests to be
    // given up on.
    const bool owed = ending == Ending::deadline && h.consecutive > 0;
    if (ending != Ending::noanswer && !owed) return;  // the line's fault, not the station's
    ++h.noanswer;
    ++h.consecutive;
    if (h.offline) {
        h.backoffms = std::min(2 * h.backoffms, options_.backoffmaxms);
        h.nextprobe = now + 1000ull * h.backoffms;
    } else if (h.consecutive >= options_.offlineafter) {
        h.offline = true;
        h.state = StationState::offline;
        h.backoffms = options_.backoffms;
        h.nextprobe = now + 1000ull * h.backoffms;
        Journal("station " + std::to_string(h.station), "line " + name_ + " station " + std::to_string(h.station) + " offline after " +
                       std::to_string(h.consecutive) + " requests without an answer");
    } else {
        h.state = StationState::failing;
    }
}

void Line::LineFailed(const std::string& why) {
    Journal("line", "line " + name_ + " failed: " + why);
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.linefailures;
    session_.reset();
    transport_.reset();
    open_state_ = false;
    lineerror_ = why;
    reopenwait_ = options_.reopenms;
    nextreopen_ = NowMicros() + 1000ull * reopenwait_;
}

std::vector<std::uint8_t> Line::Carry(const Job& job, Ending& ending) {
    const Action& a = job.action;
    const std::uint8_t fc = job.pdu[0];
    plchost::Session& s = *session_;
    bool offline = false;
    StationOptions so;
    {
        std::lock_guard<std::mutex> lock(mu_);
        offline = health_[a.station].offline;
        auto it = options_.stations.find(a.station);
        if (it != options_.stations.end()) so = it->second;
    }
    // A probe of an offline station is one try: it costs one timeout.
    unsigned tries = offline ? 1 : std::max(1u, so.tries ? so.tries : options_.session.tries);
    s.SetTimeoutMs(so.timeoutms ? so.timeoutms : options_.session.timeoutms);
    // Every try within the request's deadline, so that its client gets an
    // answer before it gives up: the tries and their timeout shrink to fit,
    // and a request that cannot fit a try of the least useful length is
    // answered 0B without going out. A failed try on a line that cannot tell
    // a late answer owes the line a silence of one timeout before the next
    // try; a try's timeout runs from the end of its request, and covers the
    // answer: n tries of timeout T cost n (T + send) + (n - 1) T.
    {
        const FrameLengths len = Lengths(a);
        const std::uint64_t now = NowMicros();
        const std::uint64_t wire = FrameLengths{len.send, 0}.WireMicros(options_.session.line);
        const std::uint64_t margin = 1000ull * DEADLINE_MARGIN_MS;
        const std::uint64_t budget = job.deadline > now + margin ? job.deadline - now - margin : 0;
        const bool settles = !transport_->MatchesReplies();
        auto need = [&](unsigned n, std::uint64_t t) { return n * (t + wire) + (settles ? (n - 1) * t : 0); };
        const unsigned timeout = s.TimeoutMs(len.send, len.recv);
        if (a.station != STATION_BROADCAST && budget < need(tries, 1000ull * timeout)) {
            const std::uint64_t least = LeastTimeoutMicros(a);
            if (budget < need(1, least)) {
                ending = Ending::deadline;
                if (trace_.On())
                    trace_.Note("request from " + job.client + " not sent: " + std::to_string(budget / 1000) +
                                " ms left before its deadline");
                return ExceptionPdu(fc, EX_GATEWAY_TARGET);
            }
            while (tries > 1 && need(tries, least) > budget) --tries;
            const std::uint64_t per = settles ? 2 * tries - 1 : tries;  // timeouts in the budget
            const std::uint64_t fit = (budget - std::uint64_t{tries} * wire) / per / 1000;
            s.SetTimeoutMs(static_cast<unsigned>(std::min<std::uint64_t>(timeout, fit)));
        }
    }
    s.SetTries(tries);
    const plchost::SessionCounters before = s.Counters();
    std::string error;
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> bits;
    bool ok = false;
    switch (a.kind) {
    case Kind::readwords:
        ok = s.ReadWords(WORD_AREA, a.station, a.addr, a.count, words, error);
        if (ok && words.size() != a.count) {
            ok = false;
            error = "the read brought " + std::to_string(words.size()) + " registers, not " + std::to_string(a.count);
        }
        break;
    case Kind::readbits: {
        const std::vector<BitChunk> chunks = BitChunks(a.addr, a.count);
        std::vector<std::uint8_t> all;
        ok = true;
        for (const BitChunk& c : chunks) {
            std::vector<std::uint8_t> part;
            ok = s.ReadBits(BIT_AREA, a.station, c.addr, c.groups, part, error);
            if (!ok) break;
            if (part.size() != BIT_GROUP * c.groups) {
                ok = false;
                error = "the bit read brought " + std::to_string(part.size()) + " coils, not " +
                        std::to_string(BIT_GROUP * c.groups);
                break;
            }
            all.insert(all.end(), part.begin(), part.end());
        }
        if (ok) {
            const std::size_t skipbits = a.addr - chunks.front().addr;
            bits.assign(all.begin() + static_cast<long>(skipbits),
                        all.begin() + static_cast<long>(skipbits + a.count));
        }
        break;
    }
    // A broadcast (station 0) goes through the same calls: the session sends
    // it with its checks and awaits no answer.
    case Kind::writewords:
        ok = s.WriteWords(WORD_AREA, a.station, a.addr, a.words, error);
        break;
    case Kind::setbit:
        ok = s.SetBit(BIT_AREA, a.station, a.addr, a.on, error);
        break;
    }
    const Failure failure = ok ? Failure::none : s.LastFailure();
    const plchost::SessionCounters after = s.Counters();
    {
        std::lock_guard<std::mutex> lock(mu_);
        AddCounters(counters_, after, before);
        if (a.station != STATION_BROADCAST) {
            StationHealth& h = Health(a.station);
            h.timeouts += after.timeouts - before.timeouts;
            h.crcerrors += after.badcrc - before.badcrc;
            h.otherstation += after.otherstation - before.otherstation;
            h.badreply += after.badreply - before.badreply;
        }
    }

    if (ok) {
        ending = Ending::answer;
        return AnswerPdu(job.pdu.data(), job.pdu.size(), a, words, bits);
    }
    monitor_.Error(job.client + " line " + name_ + " unit " + std::to_string(a.station) + " " + Describe(a) + ": " +
                   error);
    switch (failure) {
    case Failure::exception:
        ending = Ending::exception;
        return ExceptionPdu(fc, s.LastException());
    case Failure::transport:
        ending = Ending::linefailed;
        LineFailed(error);
        return ExceptionPdu(fc, EX_GATEWAY_PATH);
    default:
        // No answer, a bad CRC, replies from others only, a reply that is
        // not the answer, or a short read our own check caught.
        ending = a.station == STATION_BROADCAST ? Ending::gateway : Ending::noanswer;
        return ExceptionPdu(fc, EX_GATEWAY_TARGET);
    }
}

}  // namespace plcgw
