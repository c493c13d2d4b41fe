// The queue: transactions in turn by connection, the indexes that find
// what may go, what is late and what a read may ride on, and the cache.
#include "line.h"

#include <algorithm>

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;

namespace {

// Connections with nothing queued whose last turn is remembered.
constexpr std::size_t TURNS_KEPT = 4096;
// Cached reads kept at most; the oldest go first.
constexpr std::size_t CACHE_LIMIT = 1024;

}  // namespace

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
    if (!broadcasts_.empty()) return PickUpToBroadcast(now, late, settlewait);
    return PickInTurn(now, late, settlewait);
}

std::uint64_t Line::SettleLeft(const Txn& x) const {
    // The in-process simulator keeps no silence and waits in its own
    // virtual time, not the clock's: there the session waits for itself.
    const bool realtime = transport_ && transport_->GapMicros() > 0;
    const std::uint8_t st = x.jobs[0].action.station;
    if (st == STATION_BROADCAST || !realtime || !session_ || !open_state_) return 0;
    return session_->SettleLeftMicros(st);
}

Line::TxnPtr Line::FrontOf(Owner o, std::uint64_t now, std::vector<Job>& late) {
    for (;;) {
        auto f = fifos_.find(o);
        if (f == fifos_.end()) return nullptr;
        TxnPtr x = f->second.txns.front();
        const std::uint8_t st = x->jobs[0].action.station;
        if (Prune(*x, now, late)) return x;
        if (st != STATION_BROADCAST) probing_[st] = false;
        Unqueue(x);
    }
}

Line::TxnPtr Line::Take(const TxnPtr& x, std::uint64_t now) {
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
}

Line::TxnPtr Line::PickUpToBroadcast(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait) {
    const std::uint64_t barrier = broadcasts_.begin()->first;
    TxnPtr best;
    for (auto it = ring_.begin(); it != ring_.end();) {
        const Owner o = (it++)->second;  // FrontOf may drop o from the ring
        TxnPtr x = FrontOf(o, now, late);
        if (!x || x->seq > barrier) continue;
        if (x->seq == barrier) {
            if (!best) best = x;  // only when nothing older is left
            continue;
        }
        const std::uint64_t settle = SettleLeft(*x);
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
    return best ? Take(best, now) : nullptr;
}

Line::TxnPtr Line::PickInTurn(std::uint64_t now, std::vector<Job>& late, std::uint64_t& settlewait) {
    // In the ring's order, the line time ahead of each connection's next
    // transaction: one the line cannot reach before its deadline is
    // answered 0B now, and its connection keeps its place for the next.
    // Only each connection's first counts: its others come rounds later. The
    // walk costs O(connections); without wire time (the in-process
    // simulator) there is nothing to check past the one picked.
    TxnPtr pick;
    std::uint64_t ahead = 0;
    for (auto it = ring_.begin(); it != ring_.end() && !(pick && !realtime_);) {
        const Owner o = (it++)->second;  // FrontOf and Late may take o out of the ring
        TxnPtr x = FrontOf(o, now, late);
        if (!x) continue;
        const std::uint8_t st = x->jobs[0].action.station;
        const std::uint64_t settle = SettleLeft(*x);
        if (realtime_ && st != STATION_BROADCAST && !Reachable(*x, now + ahead + settle)) {
            Late(*x, late, true);
            probing_[st] = false;
            // Its time went on the silence its station's own failed try owes.
            if (settle)
                Judge(Health(st),
                      plchost::Fail(plchost::Kind::refused, st, "not sent: the silence its failed try owes outlasts its deadline"),
                      now);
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
    return pick ? Take(pick, now) : nullptr;
}

bool Line::Reachable(const Txn& x, std::uint64_t start) const {
    std::uint64_t last = 0;
    for (const Job& j : x.jobs) last = std::max(last, j.deadline);
    return start + LeastMicros(x.jobs[0].action) <= last;
}

bool Line::Join(Job& job) {
    const Action& a = job.action;
    TxnPtr t;
    if (current_ && current_->joinable && SameRead(current_->jobs[0].action, a)) {
        t = current_;
    } else {
        const auto range = reads_.equal_range(CacheKey(a));
        for (auto it = range.first; it != range.second && !t; ++it)
            if (Joinable(*it->second) && SameRead(it->second->jobs[0].action, a)) t = it->second;
    }
    if (!t) return false;
    const std::uint8_t station = a.station;
    t->jobs.push_back(std::move(job));
    ++counters_.coalesced;
    ++Health(station).coalesced;
    return true;
}

void Line::File(Job job) {
    const Action& a = job.action;
    if (a.Write()) WriteComing(a.station);
    if (a.station != STATION_BROADCAST && health_[a.station].offline) probing_[a.station] = true;
    auto t = std::make_shared<Txn>();
    t->joinable = a.Read();
    t->cost = Cost(a);
    t->owner = job.alive.get();
    t->jobs.push_back(std::move(job));
    Enqueue(t);
}

std::vector<std::uint8_t> Line::Cached(const Action& a, std::uint64_t now) {
    if (!options_.cachems) return {};
    auto c = cache_.find(CacheKey(a));
    if (c == cache_.end() || now - c->second.began > 1000ull * options_.cachems) return {};
    ++counters_.cached;
    ++Health(a.station).cached;
    return c->second.answer;
}

void Line::Remember(const Txn& t, const Action& a, const std::vector<std::uint8_t>& answer) {
    if (!a.Read() || !options_.cachems || !t.joinable) return;
    if (cache_.size() >= CACHE_LIMIT) {
        auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                       [](const auto& x, const auto& y) { return x.second.began < y.second.began; });
        cache_.erase(oldest);
    }
    cache_[CacheKey(a)] = {answer, currentsince_};
}

}  // namespace plcgw
