#include "line.h"

#include <algorithm>
#include <chrono>

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;
using plchost::NowMicros;
using plchost::Failure;

namespace {

// How long a broadcast waits at most for the line to fall silent first.
constexpr unsigned BROADCAST_QUIET_LIMIT_MS = 1000;

void AddCounters(Counters& c, const plchost::SessionCounters& after, const plchost::SessionCounters& before) {
    c.frames += after.frames - before.frames;
    c.tries += after.tries - before.tries;
    c.timeouts += after.timeouts - before.timeouts;
    c.crcerrors += after.badcrc - before.badcrc;
    c.otherstation += after.otherstation - before.otherstation;
    c.badreply += after.badreply - before.badreply;
}

}  // namespace

Line::Line(plchost::Driver& driver, Opener open, std::string name, LineOptions options, plchost::Trace& trace,
           Monitor& monitor)
    : driver_(driver), open_(std::move(open)), name_(std::move(name)), options_(options), trace_(trace),
      monitor_(monitor) {
    for (unsigned s = 0; s < health_.size(); ++s) health_[s].station = static_cast<std::uint8_t>(s);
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
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(queue_);
    }
    for (Job& j : left)
        if (j.done) j.done(ExceptionPdu(j.pdu[0], EX_GATEWAY_PATH));
}

bool Line::Submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || queue_.size() >= options_.queuelimit) return false;
        queue_.push_back(std::move(job));
        queuemax_ = std::max(queuemax_, static_cast<unsigned>(queue_.size()));
    }
    cv_.notify_one();
    return true;
}

void Line::Fill(Snapshot& s) const {
    std::lock_guard<std::mutex> lock(mu_);
    s.line = name_;
    s.lineopen = open_state_;
    s.lineerror = lineerror_;
    s.queuedepth = static_cast<unsigned>(queue_.size());
    s.queuemax = queuemax_;
    s.queuelimit = options_.queuelimit;
    s.stations.clear();
    for (unsigned st = 0; st < health_.size(); ++st)
        if (seen_[st]) s.stations.push_back(health_[st]);
}

void Line::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (!open_state_ && NowMicros() >= nextreopen_) {
            lock.unlock();
            std::string error;
            const bool ok = Open(error);
            monitor_.Update([&](Counters& c) { ++c.reopens; });
            if (ok) {
                monitor_.Error("line " + name_ + " open again");
                trace_.Note("line " + name_ + " open again");
            }
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            if (open_state_) {
                cv_.wait(lock);
            } else {
                const std::uint64_t now = NowMicros();
                const std::uint64_t wait = nextreopen_ > now ? nextreopen_ - now : 0;
                cv_.wait_for(lock, std::chrono::microseconds(wait));
            }
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        Process(job);
        lock.lock();
    }
}

StationHealth& Line::Health(std::uint8_t station) {
    seen_[station] = true;
    return health_[station];
}

void Line::Judge(StationHealth& h, Ending ending, std::uint64_t now) {
    if (ending == Ending::answer || ending == Ending::exception) {
        ++h.answers;
        if (ending == Ending::exception) ++h.exceptions;
        if (h.offline) monitor_.Error("station " + std::to_string(h.station) + " answers again");
        h.offline = false;
        h.consecutive = 0;
        h.backoffms = 0;
        return;
    }
    if (ending == Ending::linefailed) return;  // the line's fault, not the station's
    ++h.noanswer;
    ++h.consecutive;
    if (h.offline) {
        h.backoffms = std::min(2 * h.backoffms, options_.backoffmaxms);
        h.nextprobe = now + 1000ull * h.backoffms;
    } else if (h.consecutive >= options_.offlineafter) {
        h.offline = true;
        h.backoffms = options_.backoffms;
        h.nextprobe = now + 1000ull * h.backoffms;
        monitor_.Error("station " + std::to_string(h.station) + " offline after " + std::to_string(h.consecutive) +
                       " requests without an answer");
    }
}

void Line::LineFailed(const std::string& why) {
    monitor_.Error("line " + name_ + " failed: " + why);
    monitor_.Update([](Counters& c) { ++c.linefailures; });
    std::lock_guard<std::mutex> lock(mu_);
    session_.reset();
    transport_.reset();
    open_state_ = false;
    lineerror_ = why;
    reopenwait_ = options_.reopenms;
    nextreopen_ = NowMicros() + 1000ull * reopenwait_;
}

void Line::Process(Job& job) {
    const std::uint8_t fc = job.pdu[0];
    if (job.alive && !job.alive->load()) {
        monitor_.Update([](Counters& c) { ++c.dropped; });
        return;
    }
    const std::uint8_t station = job.action.station;
    if (trace_.On())
        trace_.Note("request from " + job.client + " unit " + std::to_string(station) + ": " + plchost::Hex(job.pdu) +
                    " (" + Describe(job.action) + ")");

    std::vector<std::uint8_t> answer;
    bool fromgateway = false;
    bool skip = false;
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        open = open_state_;
        if (station != STATION_BROADCAST) {
            StationHealth& h = Health(station);
            ++h.requests;
            // An offline station gets one probe per backoff interval; the
            // requests in between are answered at once.
            if (h.offline && NowMicros() < h.nextprobe) {
                ++h.skipped;
                skip = true;
            }
        }
    }
    if (!open) {
        answer = ExceptionPdu(fc, EX_GATEWAY_PATH);
        fromgateway = true;
    } else if (skip) {
        answer = ExceptionPdu(fc, EX_GATEWAY_TARGET);
        fromgateway = true;
    } else if (station == STATION_BROADCAST) {
        answer = Broadcast(job);
    } else {
        Ending ending = Ending::answer;
        answer = Carry(job, ending);
        fromgateway = ending != Ending::answer && ending != Ending::exception;
        std::lock_guard<std::mutex> lock(mu_);
        Judge(Health(station), ending, NowMicros());
    }

    const bool exception = answer.size() > 1 && (answer[0] & EXCEPTION_FLAG);
    const std::uint64_t took = NowMicros() - job.received;
    monitor_.Update([&](Counters& c) {
        if (exception) ++c.exceptions;
        else ++c.answers;
        if (exception && fromgateway) ++c.gateway;
        if (station == STATION_BROADCAST) ++c.broadcasts;
    });
    monitor_.Latency(took);
    if (trace_.On()) trace_.Note("answer to " + job.client + ": " + plchost::Hex(answer));
    job.done(std::move(answer));
}

std::vector<std::uint8_t> Line::Carry(const Job& job, Ending& ending) {
    const Action& a = job.action;
    const std::uint8_t fc = job.pdu[0];
    plchost::Session& s = *session_;
    bool offline = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        offline = health_[a.station].offline;
    }
    // A probe of an offline station is one try: it costs one timeout.
    s.SetTries(offline ? 1 : std::max(1u, options_.session.tries));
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
    case Kind::writewords:
        ok = s.WriteWords(WORD_AREA, a.station, a.addr, a.words, error);
        break;
    case Kind::setbit:
        ok = s.SetBit(BIT_AREA, a.station, a.addr, a.on, error);
        break;
    }
    const Failure failure = ok ? Failure::none : s.LastFailure();
    const plchost::SessionCounters after = s.Counters();
    monitor_.Update([&](Counters& c) { AddCounters(c, after, before); });

    if (ok) {
        ending = Ending::answer;
        return AnswerPdu(job.pdu.data(), job.pdu.size(), a, words, bits);
    }
    monitor_.Error(job.client + " unit " + std::to_string(a.station) + " " + Describe(a) + ": " + error);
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
        ending = Ending::noanswer;
        return ExceptionPdu(fc, EX_GATEWAY_TARGET);
    }
}

std::vector<std::uint8_t> Line::Broadcast(const Job& job) {
    const Action& a = job.action;
    const plchost::Plan plan = a.kind == Kind::setbit ? driver_.SetBit(BIT_AREA, 0, a.addr, a.on)
                                                      : driver_.Write(WORD_AREA, 0, a.addr, a.words);
    std::string error;
    for (const plchost::PlanFrame& f : plan.frames) {
        transport_->Flush();
        // A line that never falls silent is as broken as one that fails.
        if (!transport_->Quiet(transport_->GapMicros(), 1000ull * BROADCAST_QUIET_LIMIT_MS, error)) {
            LineFailed(error);
            return ExceptionPdu(job.pdu[0], EX_GATEWAY_PATH);
        }
        trace_.Frame("->", f.bytes.data(), f.bytes.size(), "broadcast: no answer awaited");
        if (!transport_->Send(f.bytes.data(), f.bytes.size(), error)) {
            LineFailed(error);
            return ExceptionPdu(job.pdu[0], EX_GATEWAY_PATH);
        }
        monitor_.Update([](Counters& c) { ++c.frames; });
        // The stations act on it before anything else goes out.
        plchost::SleepMicros(1000ull * options_.broadcastms);
    }
    if (plan.frames.empty()) return ExceptionPdu(job.pdu[0], EX_GATEWAY_TARGET);
    return AnswerPdu(job.pdu.data(), job.pdu.size(), a, {}, {});
}

}  // namespace plcgw
