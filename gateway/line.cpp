#include "line.h"

#include <algorithm>
#include <chrono>

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;
using plchost::Failure;
using plchost::NowMicros;

namespace {

// How often an idle line's loop comes round, so that its heartbeat shows it
// alive and a reopen is never late by more than this.
constexpr unsigned HEARTBEAT_MS = 250;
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
    session_ = std::make_unique<plchost::Session>(driver_, *transport_, options_.session, trace_);
    open_state_ = true;
    lineerror_.clear();
    reopenwait_ = 0;
    return true;
}

bool Line::Start(std::string& error) {
    const bool ok = Open(error);
    if (!ok) monitor_.Error("cannot open the line " + name_ + ": " + error);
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
    std::deque<TxnPtr> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(queue_);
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
    // station closes every read of it, not only those it overlaps.
    auto touches = [station](const Txn& t) { return station == STATION_BROADCAST || t.jobs[0].action.station == station; };
    if (current_ && touches(*current_)) current_->joinable = false;
    for (TxnPtr& t : queue_)
        if (touches(*t)) t->joinable = false;
    for (auto it = cache_.begin(); it != cache_.end();)
        if (station == STATION_BROADCAST || ((it->first >> 32) & 0xFF) == station) it = cache_.erase(it);
        else ++it;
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
                if (!t || !t->joinable || !SameRead(t->jobs[0].action, a)) return false;
                t->jobs.push_back(std::move(job));
                ++counters_.coalesced;
                ++Health(a.station).coalesced;
                return true;
            };
            if (join(current_)) return true;
            for (const TxnPtr& t : queue_)
                if (join(t)) return true;
            if (options_.cachems) {
                auto c = cache_.find(CacheKey(a));
                if (c != cache_.end() && now - c->second.began <= 1000ull * options_.cachems) {
                    ++counters_.cached;
                    ++Health(a.station).cached;
                    atonce = c->second.answer;
                }
            }
        }
        if (atonce.empty()) {
            if (queue_.size() >= options_.queuelimit) {
                --counters_.requests;  // the caller answers and counts it
                if (a.station != STATION_BROADCAST) --Health(a.station).requests;
                return false;
            }
            if (a.Write()) WriteComing(a.station);
            if (a.station != STATION_BROADCAST && health_[a.station].offline) probing_[a.station] = true;
            auto t = std::make_shared<Txn>();
            t->joinable = IsRead(a);
            t->jobs.push_back(std::move(job));
            queue_.push_back(std::move(t));
            queuemax_ = std::max(queuemax_, static_cast<unsigned>(queue_.size()));
        } else {
            Count(job, atonce, true, now);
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
    s.queuedepth = static_cast<unsigned>(queue_.size());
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

void Line::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        heartbeat_ = NowMicros();
        if (!open_state_ && NowMicros() >= nextreopen_) {
            lock.unlock();
            std::string error;
            const bool ok = Open(error);
            {
                std::lock_guard<std::mutex> l2(mu_);
                ++counters_.reopens;
            }
            if (ok) {
                monitor_.Error("line " + name_ + " open again");
                trace_.Note("line " + name_ + " open again");
            }
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            std::uint64_t wait = 1000ull * HEARTBEAT_MS;
            if (!open_state_) {
                const std::uint64_t now = NowMicros();
                wait = std::min(wait, nextreopen_ > now ? nextreopen_ - now : 0);
            }
            cv_.wait_for(lock, std::chrono::microseconds(wait));
            continue;
        }
        TxnPtr t = std::move(queue_.front());
        queue_.pop_front();
        const std::uint64_t now = NowMicros();
        std::vector<Job> late;
        const bool go = Prune(*t, now, late);
        const std::uint8_t station = t->jobs.empty() ? (late.empty() ? 0 : late[0].action.station)
                                                     : t->jobs[0].action.station;
        const bool wasprobe = station != STATION_BROADCAST && probing_[station];
        if (!go && wasprobe) probing_[station] = false;
        for (Job& j : late) Count(j, ExceptionPdu(j.pdu[0], EX_GATEWAY_TARGET), true, now);
        if (go) {
            current_ = t;
            currentsince_ = now;
        }
        const bool open = open_state_;
        lock.unlock();
        for (Job& j : late) {
            if (trace_.On()) trace_.Note("request from " + j.client + " dropped: its deadline passed in the queue");
            j.done(ExceptionPdu(j.pdu[0], EX_GATEWAY_TARGET));
        }
        if (!go) {
            lock.lock();
            continue;
        }

        const Job& lead = t->jobs[0];
        if (trace_.On())
            trace_.Note("request from " + lead.client + " unit " + std::to_string(station) + ": " +
                        plchost::Hex(lead.pdu) + " (" + Describe(lead.action) + ")");
        Ending ending = Ending::gateway;
        std::vector<std::uint8_t> answer =
            open ? Carry(lead, ending) : ExceptionPdu(lead.pdu[0], EX_GATEWAY_PATH);
        const bool fromgateway = ending != Ending::answer && ending != Ending::exception;

        lock.lock();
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
        std::vector<Job> jobs = std::move(t->jobs);
        current_.reset();
        for (const Job& j : jobs) Count(j, answer, fromgateway, end);
        lock.unlock();
        if (trace_.On()) trace_.Note("answer to " + lead.client + ": " + plchost::Hex(answer));
        for (Job& j : jobs) j.done(answer);
        lock.lock();
    }
}

// Under mu_.
void Line::Count(const Job& job, const std::vector<std::uint8_t>& answer, bool fromgateway, std::uint64_t now) {
    const bool exception = answer.size() > 1 && (answer[0] & EXCEPTION_FLAG);
    if (exception) ++counters_.exceptions;
    else ++counters_.answers;
    if (exception && fromgateway) ++counters_.gateway;
    if (job.action.station == STATION_BROADCAST) ++counters_.broadcasts;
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
        if (h.offline) monitor_.Error("line " + name_ + " station " + std::to_string(h.station) + " answers again");
        h.offline = false;
        h.state = StationState::online;
        h.consecutive = 0;
        h.backoffms = 0;
        h.lastanswer = now;
        return;
    }
    if (ending != Ending::noanswer) return;  // the line's fault, not the station's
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
        monitor_.Error("line " + name_ + " station " + std::to_string(h.station) + " offline after " +
                       std::to_string(h.consecutive) + " requests without an answer");
    } else {
        h.state = StationState::failing;
    }
}

void Line::LineFailed(const std::string& why) {
    monitor_.Error("line " + name_ + " failed: " + why);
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
    s.SetTries(offline ? 1 : std::max(1u, so.tries ? so.tries : options_.session.tries));
    s.SetTimeoutMs(so.timeoutms ? so.timeoutms : options_.session.timeoutms);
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
