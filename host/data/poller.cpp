/*
 * Runs a compiled plan of requests scan after scan and turns replies into tag readings, statistics
 * and station reports. Scan takes the requests in plan order through RunRequest, which asks in
 * turn whether the request is due, the line is up and the station is out of backoff, and only then
 * sends. The readings of one scan are kept for the next, where a request that is not due repeats
 * them. Waits and scan classes run on clock_, in microseconds, while response times and scan
 * durations come from NowMicros and the timestamps from the wall clock.
 */
#include "host/data/poller.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "host/line/stop.h"
#include "host/line/transport.h"

namespace plchost {

namespace {

// others: frames of other stations were discarded during the request.
ErrorKind KindOf(Kind k, bool others) {
    // Only a timeout is told apart by others; kinds without a case, io and badreply among them,
    // count as ERR_OTHER.
    switch (k) {
    case Kind::timeout: return others ? ERR_OTHERSTATION : ERR_TIMEOUT;
    case Kind::crc: return ERR_CRC;
    case Kind::exception: return ERR_EXCEPTION;
    default: return ERR_OTHER;
    }
}

// For timestamps only: the system clock can be set while running, so no wait or duration is taken
// from it.
std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* StationStateName(StationState s) {
    switch (s) {
    case StationState::ok: return "ok";
    case StationState::failed: return "failed";
    case StationState::backoff: return "backoff";
    }
    return "?";
}

unsigned long PollStats::Errors() const {
    unsigned long n = 0;
    for (unsigned long e : errors) n += e;
    return n;
}

double PollStats::LossPercent() const {
    // Exceptions count as loss too, being among the errors: 2 errors in 50 polls give 4. Before
    // the first poll the result is 0, not a division by zero.
    return polls ? 100.0 * static_cast<double>(Errors()) / static_cast<double>(polls) : 0;
}

Poller::Poller(Session& session, std::vector<Tag> tags, std::vector<Request> plan, PollerOptions options,
               LineKeeper* line)
    : session_(session), line_(line), clock_(options.clock ? *options.clock : SteadyClock()), tags_(std::move(tags)),
      plan_(std::move(plan)), options_(options) {
    // The lookup creates the entry, so a station is reported even in scans that do not ask it.
    for (const Request& q : plan_) stations_[q.station];
    due_.assign(plan_.size(), 0);
    last_.assign(tags_.size(), TagReading{});
}

// The poller's backoff is the station health policy's offline state with a
// fixed wait: a station is polled no more often than backoffms until it
// answers.
HealthOptions Poller::Policy() const { return HealthOptions{options_.backoffafter, options_.backoffms, options_.backoffms}; }

// Needs a line_, which RunRequest checks before calling. The first reopen is tried only after
// reopenms, not at once.
void Poller::LineFailed(const Error& why) {
    linedown_ = true;
    lineerror_ = why;
    line_->Close();
    ++stats_.linefailures;
    downsince_ = clock_.Now();
    reopenwait_ = options_.reopenms;
    nextreopen_ = downsince_ + 1000ull * reopenwait_;
}

bool Poller::LineUp() {
    // linedown_ is set only by LineFailed, so past this point line_ is not null.
    if (!linedown_) return true;
    const std::uint64_t now = clock_.Now();
    if (now < nextreopen_) return false;
    Error why = line_->Reopen();
    if (why.ok()) {
        linedown_ = false;
        lineerror_ = Error{};
        ++stats_.reconnects;
        stats_.downms += static_cast<double>(clock_.Now() - downsince_) / 1000.0;
        return true;
    }
    lineerror_ = why;
    // With the default options the waits run 500, 1000, 2000, 4000, 8000 and then 10000 ms. The
    // inner max keeps a reopenmaxms set below reopenms from shortening the first wait.
    reopenwait_ = std::min(2 * reopenwait_, std::max(options_.reopenmaxms, options_.reopenms));
    // The clock is read again so that the time a slow Reopen took does not eat into the wait.
    nextreopen_ = clock_.Now() + 1000ull * reopenwait_;
    return false;
}

void Poller::Fill(const Request& q, const std::vector<std::uint16_t>& words, const std::vector<std::uint8_t>& bits,
                  ScanResult& r) const {
    for (std::size_t i : q.tags) {
        const Tag& t = tags_[i];
        // The reply starts at the request's first element: a tag at element 104 in a request from
        // 100 is found at index 4. The plan must therefore start no request above one of its tags.
        const auto at = static_cast<std::size_t>(t.element - q.element);
        TagReading& reading = r.readings[i];
        const std::size_t have = q.kind == RequestKind::bits ? bits.size() : words.size();
        if (at + t.Size() > have) {
            // The session hands back what the plan asked for; anything else is
            // a fault here, and a tag without its data is an error, not a zero.
            reading.error = Fail(Kind::badreply, static_cast<std::uint8_t>(q.station),
                                 "the reply did not cover " + t.ElementText());
            continue;
        }
        if (q.kind == RequestKind::bits) {
            reading.value = Value{};
            reading.value.number = bits[at] ? 1 : 0;
        } else {
            // The coverage check above must stay ahead of this, as Decode gets a bare pointer into
            // the words.
            reading.value = Decode(t.format, &words[at]);
        }
        reading.error = Error{};
    }
}

ScanResult Poller::Scan() {
    ScanResult r;
    r.scan = ++stats_.scans;
    r.unixms = UnixMs();
    r.readings.assign(tags_.size(), TagReading{});
    // begin is one fixed time for the whole scan, so requests of the same scan class fall due
    // together however long the earlier ones took.
    const std::uint64_t begin = clock_.Now(), realbegin = NowMicros();
    for (auto& s : stations_) s.second.tried = s.second.failed = s.second.skipped = false;
    for (std::size_t k = 0; k < plan_.size(); ++k) {
        // The stop is looked at first, so no further request is sent once it has come.
        if (StopRequested() || !RunRequest(k, begin, r)) {
            Interrupt(k, r);
            break;
        }
    }
    r.ms = static_cast<double>(NowMicros() - realbegin) / 1000.0;
    if (linedown_) r.line = lineerror_;
    // Kept whole, with errors and times, for the requests that are not due in the next scan.
    last_ = r.readings;
    Report(clock_.Now(), r);
    return r;
}

// from is the request that was cut short or not begun; the readings of those before it stand.
void Poller::Interrupt(std::size_t from, ScanResult& r) {
    for (std::size_t k = from; k < plan_.size(); ++k)
        for (std::size_t i : plan_[k].tags)
            r.readings[i].error = Fail(Kind::stopped, static_cast<std::uint8_t>(plan_[k].station), "stopped");
    r.interrupted = stats_.interrupted = true;
    // Takes back the count made at the start of Scan, so the next scan gets the same number again.
    --stats_.scans;
}

// Only a stop returns false; any other failure goes into the readings and the plan carries on. Due
// comes first, so a request that is not due neither tries to reopen the line nor counts as
// skipped.
bool Poller::RunRequest(std::size_t k, std::uint64_t begin, ScanResult& r) {
    const Request& q = plan_[k];
    // Each request's values go to the hook as its reply arrives (a north
    // sink publishes them then, not when the scan ends); backoff: the
    // station is in backoff after it.
    const auto told = [&](bool backoff) {
        if (onrequest_) onrequest_(q, r, backoff);
    };
    if (!Due(k, begin)) {
        // The copy keeps the time of the original reading; only fresh changes.
        for (std::size_t i : q.tags) r.readings[i] = last_[i], r.readings[i].fresh = false;
        told(false);
        return true;
    }
    const auto station = static_cast<std::uint8_t>(q.station);
    Station& st = stations_[q.station];
    if (!LineUp()) {
        ++stats_.linedown;
        // The min gives 0 rather than a wrapped unsigned value when the reopening time has passed
        // meanwhile. The message rounds up, so 1 microsecond left reads as 1 ms.
        const std::uint64_t left = nextreopen_ - std::min(nextreopen_, clock_.Now());
        SetAll(q, Fail(Kind::io, station,
                       "the line is down (" + lineerror_.text + "); reopening it in " + std::to_string((left + 999) / 1000) +
                           " ms"),
               r);
        told(false);
        return true;
    }
    if (st.standing.BetweenProbes(clock_.Now())) {
        // Neither polls nor errors rise here, so a backoff does not add to the loss percentage.
        ++stats_.skipped;
        st.skipped = true;
        SetAll(q, Fail(Kind::refused, station,
                       "station " + std::to_string(q.station) + " in backoff after " +
                           std::to_string(st.standing.consecutive) + " failed requests"),
               r);
        told(true);
        return true;
    }
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> bits;
    const std::uint64_t sentat = NowMicros();  // a response time is real, whatever the timers read
    ++stats_.polls;
    st.tried = true;
    // The session's counter runs on across requests; only its rise during this one shows that
    // frames of other stations came in.
    const unsigned long othersbefore = session_.Counters().otherstation;
    const Error e = Ask(q, words, bits);
    const std::int64_t at = UnixMs();
    // Set before the outcome is looked at, so answers and failures alike carry the time.
    for (std::size_t i : q.tags) r.readings[i].unixms = at;
    if (e.ok()) {
        Answered(st, sentat);
        Fill(q, words, bits, r);
        told(false);
        return true;
    }
    if (e.kind == Kind::stopped) {
        // Cut short by the stop: neither an answer nor an error.
        --stats_.polls;
        return false;
    }
    ++stats_.errors[KindOf(e.kind, session_.Counters().otherstation > othersbefore)];
    for (std::size_t i : q.tags) r.readings[i].error = e;
    // The poll and its error are already counted, so a line failure shows in the loss as well as
    // in linefailures. Without a line_ it falls through and counts as a miss of the station.
    if (e.kind == Kind::io && line_) {
        // The line's fault, not the station's: no backoff for it.
        LineFailed(e);
        told(false);
        return true;
    }
    st.failed = true;
    // An exception is an answer: the station is there and refuses this
    // request, which says nothing about its other requests.
    if (e.kind == Kind::exception) st.standing.Answer();
    else st.standing.Miss(Policy(), clock_.Now());
    told(st.standing.offline);
    return true;
}

// The next time moves on before anything is sent, so a request then held up by a down line or a
// backoff also waits for its next beat.
bool Poller::Due(std::size_t k, std::uint64_t begin) {
    const Request& q = plan_[k];
    if (!q.intervalms) return true;
    // A scan class runs on its own beat; a scan that comes a little early
    // (the loop's own timing) still takes it.
    const std::uint64_t period = 1000ull * q.intervalms, early = std::min<std::uint64_t>(period / 10, 20000);
    if (due_[k] && begin + early < due_[k]) return false;
    // Counting from the due time avoids drift: with a period of 1000 ms, due at 1000 and begun at
    // 1050, the next is 2000, not 2050. Begun at 2300, a full period late, it is 3300, so missed
    // beats are dropped, not made up. The first run has no due time and counts from begin.
    due_[k] = due_[k] && begin < due_[k] + period ? due_[k] + period : begin + period;
    return true;
}

void Poller::SetAll(const Request& q, const Error& why, ScanResult& r) const {
    const std::int64_t at = UnixMs();
    for (std::size_t i : q.tags) r.readings[i].error = why, r.readings[i].unixms = at;
}

// Fills words or bits by the request's kind, the same choice Fill makes when reading them. The
// casts cut silently, so the plan must keep stations within 8 bits and counts within 16.
Error Poller::Ask(const Request& q, std::vector<std::uint16_t>& words, std::vector<std::uint8_t>& bits) {
    const auto station = static_cast<std::uint8_t>(q.station);
    const auto count = static_cast<std::uint16_t>(q.count);
    switch (q.kind) {
    case RequestKind::words: return session_.ReadWords(q.area.letter, station, q.element, count, words);
    case RequestKind::bits: return session_.ReadBits(q.area.letter, station, q.element, count, bits);
    case RequestKind::block: return session_.BlockRead(q.area.letter, station, q.element, count, words);
    }
    return Fail(Kind::refused, station, "no such request kind");
}

void Poller::Answered(Station& st, std::uint64_t sentat) {
    // The station's response time, as probe measures it: from the last byte
    // of the request to the first of the reply (of the request's last
    // frame), without the silence owed before sending.
    const ReplyTiming& t = session_.LastTiming();
    // Sent at 5000 and first byte at 17500 gives 12.5 ms. Without usable timestamps the time since
    // just before the call stands in, which is longer as it covers the whole exchange.
    const std::uint64_t since = t.first >= t.sent && t.sent ? t.first - t.sent : NowMicros() - sentat;
    const double ms = static_cast<double>(since) / 1000.0;
    ++stats_.answers;
    // The first answer sets the minimum outright, since the initial 0 would otherwise stay the
    // smallest.
    stats_.minms = stats_.answers == 1 ? ms : std::min(stats_.minms, ms);
    stats_.maxms = std::max(stats_.maxms, ms);
    stats_.totalms += ms;
    st.standing.Answer();
}

void Poller::Report(std::uint64_t end, ScanResult& r) const {
    for (const auto& s : stations_) {
        StationReport rep;
        rep.station = s.first;
        rep.failures = s.second.standing.consecutive;
        rep.state = s.second.failed ? StationState::failed : StationState::ok;
        if (s.second.standing.BetweenProbes(end)) {
            // A station between tries that neither failed nor was skipped in this scan, because
            // none of its requests was due, keeps its state and only gets the retry time.
            rep.state = s.second.failed || s.second.skipped ? StationState::backoff : rep.state;
            rep.retryms = s.second.standing.RetryMs(end);
        }
        r.stations.push_back(rep);
    }
}

// Expects a time from 1970 on: 1500 becomes "1970-01-01T00:00:01.500Z".
std::string IsoTime(std::int64_t unixms) {
    const std::time_t secs = static_cast<std::time_t>(unixms / 1000);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows call takes its arguments in the opposite order to gmtime_r.
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char b[96];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unixms % 1000));
    return b;
}

std::string PlanText(const std::vector<Tag>& tags, const std::vector<Request>& plan) {
    std::ostringstream os;
    std::size_t frames = 0;
    // A block request may need several frames, its words divided by BLOCKFRAMEWORDS and rounded
    // up; other kinds take one.
    for (const Request& q : plan)
        frames += q.kind == RequestKind::block ? (q.count + modbus::BLOCKFRAMEWORDS - 1) / modbus::BLOCKFRAMEWORDS : 1;
    os << tags.size() << (tags.size() == 1 ? " tag" : " tags") << " in " << plan.size()
       << (plan.size() == 1 ? " request" : " requests") << " (" << frames << (frames == 1 ? " frame" : " frames")
       << ")\n";
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const Request& q = plan[k];
        const std::string from = std::string(1, q.area.letter) + std::to_string(q.element);
        // Uses Elements() and not count, which for bits is in groups of 16. Four elements from
        // N100 end at N103.
        const std::string to = std::string(1, q.area.letter) + std::to_string(q.element + static_cast<std::int32_t>(q.Elements()) - 1);
        os << "request " << k + 1 << ": station " << q.station << " " << RequestKindName(q.kind) << " " << from << " "
           << q.count << " (" << from << ".." << to << ", ";
        if (q.kind == RequestKind::bits) os << q.count << (q.count == 1 ? " group" : " groups") << " of 16 bits)";
        else os << q.count << (q.count == 1 ? " register)" : " registers)");
        if (q.intervalms) os << " every " << q.intervalms << " ms";
        os << "\n";
        // The widths are found per request in a pass of their own, so the padding below cannot go
        // negative.
        std::size_t namewidth = 0, elementwidth = 0;
        for (std::size_t i : q.tags) {
            namewidth = std::max(namewidth, tags[i].name.size());
            elementwidth = std::max(elementwidth, tags[i].ElementText().size());
        }
        for (std::size_t i : q.tags) {
            const Tag& t = tags[i];
            std::string type = ValueTypeName(t.format.type);
            if (t.format.type == ValueType::str) type += ":" + std::to_string(t.format.length);
            const bool numeric = t.format.type != ValueType::boolean && t.format.type != ValueType::str;
            // The byte order is shown where it matters, for numbers of more than one register, and
            // elsewhere only when it is not ABCD.
            if ((numeric && RegisterCount(t.format) > 1) || t.format.order != ByteOrder::ABCD)
                type += std::string(" ") + ByteOrderName(t.format.order);
            os << "    " << t.name << std::string(namewidth - t.name.size() + 2, ' ') << t.ElementText()
               << std::string(elementwidth - t.ElementText().size() + 2, ' ') << type << "\n";
        }
    }
    return os.str();
}

}  // namespace plchost
