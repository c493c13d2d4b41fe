// The line discipline of one try: what came in since the last exchange is
// dropped, the line is let fall silent, the frame goes out, and its reply is
// collected and judged.
#include <algorithm>
#include <string>
#include <utility>

#include "host/modbus.h"
#include "host/session/session.h"
#include "host/session/session_parts.h"

namespace plchost {

using namespace modbus;
using namespace session_parts;

namespace {

// The least time the line is given to fall quiet before a frame, on top of
// the silence asked for.
constexpr unsigned QUIET_LIMIT_MS = 1000;

// A Modbus TCP server sent an RTU frame reads the frame's first bytes as an
// MBAP header and answers in MBAP: the header's protocol id (bytes 2 and 3)
// is zero and its length field counts exactly the bytes after it.
bool LooksLikeMbap(const std::vector<std::uint8_t>& b) {
    constexpr std::size_t HEADER = 6;  // transaction id, protocol id, length
    if (b.size() < HEADER + 2 || b[2] != 0 || b[3] != 0) return false;
    const std::size_t length = static_cast<std::size_t>(b[4]) << 8 | b[5];
    return HEADER + length == b.size();
}

// A transport's error made the session's: the transport does not know the
// station it waited for.
Error Stamped(Error e, std::uint8_t station) {
    e.station = station;
    return e;
}

}  // namespace

// Bytes dropped during one try go to the trace; the first that come after a
// try that timed out count as one late answer.
struct Session::Dropper {
    Session& s;
    bool heardlate = false;
    void operator()(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
        if (bytes.empty()) return;
        if (s.lastTimedOut_ && !heardlate) ++s.counters_.late;
        heardlate = heardlate || s.lastTimedOut_;
        s.trace_.Frame("<-", bytes.data(), bytes.size(), s.lastTimedOut_ ? "late: dropped" : "dropped",
                       s.lastTimedOut_ ? Verdict::late : Verdict::junk, at);
    }
};

Error Session::Try(const Plan& plan, unsigned k, std::vector<std::uint8_t>& data) {
    const PlanFrame& f = plan.frames[k - 1];
    Dropper drop{*this};
    DropStale(drop);
    transport_->Flush();
    Error quiet = AwaitSilence(f, drop);
    if (!quiet.ok()) return quiet;
    lastTimedOut_ = false;
    timing_ = ReplyTiming{};
    const std::string part =
        plan.frames.size() > 1 ? "frame " + std::to_string(k) + "/" + std::to_string(plan.frames.size()) : std::string();
    Error sent = SendFrame(f, part);
    if (!sent.ok() || f.bytes[0] == STATION_BROADCAST) return sent;
    return AwaitReply(plan, k, data);
}

Error Session::Missed(const PlanFrame& f, Kind kind, std::string why) {
    if (kind == Kind::timeout) ++counters_.timeouts;
    if (kind == Kind::crc) ++counters_.badcrc;
    if (kind == Kind::badreply) ++counters_.badreply;
    // Modbus TCP tells a late answer by its transaction id: no silence is
    // owed after a failed try.
    if (!transport_->MatchesReplies()) {
        settleus_ = 1000ull * TimeoutMs(f);
        settleUntil_ = NowMicros() + settleus_;
        settleStation_ = f.bytes[0];
    }
    return Fail(kind, f.bytes[0], std::move(why));
}

void Session::DropStale(Dropper& drop) {
    // Whatever came in since the last exchange is shown before it goes:
    // a late answer to a try given up on, or noise on the line.
    std::uint8_t chunk[4096];
    std::vector<std::uint8_t> stale;
    const std::uint64_t at = NowMicros();
    // A line that fails here fails again, and is reported, in what follows.
    for (std::size_t n = 0;
         stale.size() < MAX_RTU_FRAME && transport_->Recv(chunk, sizeof chunk, 0, n).ok() && n > 0;)
        stale.insert(stale.end(), chunk, chunk + n);
    drop(stale, at);
    // Those bytes came at a time unknown: the silence starts over.
    if (!stale.empty() && settleStation_ <= 0xFF) settleUntil_ = at + settleus_;
    if (!stale.empty()) lastByte_ = 0;
}

Error Session::AwaitSilence(const PlanFrame& f, Dropper& drop) {
    // After a failed try, a frame to the same station waits until the line
    // has been silent as long as the answer was waited for, so that a late
    // answer comes now and is dropped instead of being read as the answer to
    // this frame. The time since the failure counts if nothing came in
    // meanwhile. Another station's frame need not wait: a late answer
    // carries the failed station's number and is discarded as such.
    const std::uint8_t station = f.bytes[0];
    std::uint8_t chunk[4096];
    std::uint64_t silence = transport_->GapMicros();
    std::uint64_t now = NowMicros();
    const bool settle = station == settleStation_ && now < settleUntil_;
    // The silence counts from the last byte on the line, and ends when it
    // ends, not at the next whole millisecond: a frame whose silence has
    // already passed goes at once. Anything heard meanwhile starts it over
    // the watchful way below.
    bool quiet = false;
    Error e;
    if (!settle && lastByte_) {
        const std::uint64_t owed = now < lastByte_ + silence ? lastByte_ + silence - now : 0;
#ifdef _WIN32
        // A sleep there lasts a whole timer tick: the transport's own
        // bounded wait for the rest of the silence is the better clock.
        if (owed) {
            std::vector<std::uint8_t> late;
            e = transport_->Quiet(owed, owed + 1000ull * std::max(TimeoutMs(f), QUIET_LIMIT_MS), &late);
            drop(late, now);
            if (!e.ok()) return Stamped(std::move(e), station);
            quiet = true;
        }
#else
        if (owed) WaitMicros(owed);
#endif
        if (!quiet) {
            std::size_t n = 0;
            e = transport_->Recv(chunk, sizeof chunk, 0, n);
            if (!e.ok()) return Stamped(std::move(e), station);
            if (n > 0) drop(std::vector<std::uint8_t>(chunk, chunk + n), NowMicros());
            quiet = n == 0;
        }
        now = NowMicros();
    }
    if (!quiet) {
        if (settle) silence = std::max(silence, settleUntil_ - now);
        const std::uint64_t limit = silence + 1000ull * std::max(TimeoutMs(f), QUIET_LIMIT_MS);
        std::vector<std::uint8_t> late;
        e = transport_->Quiet(silence, limit, &late);
        drop(late, now);
        if (!e.ok()) return Stamped(std::move(e), station);
    }
    if (station == settleStation_) settleStation_ = 0x100;
    return Error{};
}

Error Session::SendFrame(const PlanFrame& f, const std::string& part) {
    const std::uint64_t start = NowMicros();
    Error e = transport_->Send(f.bytes.data(), f.bytes.size());
    if (!e.ok()) {
        if (e.kind != Kind::badreply) return e;
        const std::string& why = e.text;
        lastByte_ = NowMicros();
        trace_.Frame("->", f.bytes.data(), f.bytes.size(), part.empty() ? why : part + ", " + why, Verdict::collision,
                     start);
        // Worth another try, and no late answer to wait out: nothing was
        // heard whole.
        ++counters_.collisions;
        return e;
    }
    const std::uint64_t sent = transport_->LastByteSentMicros();
    timing_.sent = sent ? sent : NowMicros();
    lastByte_ = timing_.sent;
    if (f.bytes[0] == STATION_BROADCAST) {
        // Nobody answers a broadcast; the stations get the time to act on it
        // before anything else goes out.
        trace_.Frame("->", f.bytes.data(), f.bytes.size(), part.empty() ? "broadcast" : part + ", broadcast",
                     Verdict::sent, start, timing_.sent);
        SleepMicros(1000ull * options_.broadcastms);
        return Error{};
    }
    trace_.Frame("->", f.bytes.data(), f.bytes.size(), part, Verdict::sent, start, timing_.sent);
    return Error{};
}

Error Session::AwaitReply(const Plan& plan, unsigned k, std::vector<std::uint8_t>& data) {
    const PlanFrame& f = plan.frames[k - 1];
    const std::uint64_t deadline = NowMicros() + 1000ull * TimeoutMs(f);
    std::uint8_t chunk[4096];
    std::vector<std::uint8_t> buf;
    for (;;) {
        if (SkipOtherStation(f, buf)) continue;
        Error judged;
        if (Judge(k, f, buf, data, judged)) return judged;

        const std::uint64_t now = NowMicros();
        std::size_t n = 0;
        if (now < deadline) {
            Error e = transport_->Recv(chunk, sizeof chunk, static_cast<unsigned>((deadline - now + 999) / 1000), n);
            if (!e.ok()) return Stamped(std::move(e), f.bytes[0]);
        }
        if (n == 0) {
            std::string why;
            if (!buf.empty()) trace_.Frame("<-", buf.data(), buf.size(), "incomplete", Verdict::junk, timing_.first, timing_.last);
            lastTimedOut_ = true;
            if (!buf.empty()) why = "last try got " + std::to_string(buf.size()) + " bytes";
            if (transport_->TcpStream() && LooksLikeMbap(buf)) why += MBAP_HINT;
            return Missed(f, Kind::timeout, why);
        }
        timing_.last = NowMicros();
        lastByte_ = timing_.last;
        if (!timing_.first) timing_.first = timing_.last;
        buf.insert(buf.end(), chunk, chunk + n);
    }
}

bool Session::SkipOtherStation(const PlanFrame& f, std::vector<std::uint8_t>& buf) {
    if (buf.size() < 2 || buf[0] == f.bytes[0]) return false;
    // Another station answering on a shared line: skip its frame and keep
    // listening for ours.
    const bool read = f.datalen > 0 || f.dataoff > 0;
    std::size_t len = 0;
    if (buf[1] & EXCEPTION_FLAG) len = EXCEPTION_LEN;
    else if (!read) len = f.recvlen;
    else if (buf.size() >= 3) len = std::size_t{buf[2]} + 5;
    if (!len || buf.size() < len) return false;
    trace_.Frame("<-", buf.data(), len, "from station " + std::to_string(buf[0]) + ": discarded",
                 Verdict::otherstation, timing_.first, timing_.last);
    ++counters_.otherstation;
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
    return true;
}

bool Session::Judge(unsigned k, const PlanFrame& f, const std::vector<std::uint8_t>& buf,
                    std::vector<std::uint8_t>& data, Error& e) {
    const std::uint8_t station = f.bytes[0];
    const std::uint8_t fc = f.bytes[1];
    const bool read = f.datalen > 0 || f.dataoff > 0;
    const std::string from = "station " + std::to_string(station);
    // Until its station is ours, a frame is another station's still coming.
    if (buf.size() < 2 || buf[0] != station) return false;
    if (buf[1] == (fc | EXCEPTION_FLAG)) {
        // An exception reply is 5 bytes: no need to wait for the full length.
        if (buf.size() < EXCEPTION_LEN) return false;
        const bool crc = modbus::CrcOk(buf.data(), EXCEPTION_LEN);
        trace_.Frame("<-", buf.data(), EXCEPTION_LEN, "", crc ? Verdict::exception : Verdict::badcrc, timing_.first,
                     timing_.last);
        if (!crc) {
            std::string why = "reply CRC bad";
            if (transport_->TcpStream() && LooksLikeMbap(buf)) why += MBAP_HINT;
            e = Missed(f, Kind::crc, why);
            return true;
        }
        ++counters_.exceptions;
        e = Fail(Kind::exception, station, ExceptionText(buf[2]) + " from " + from, buf[2]);
        return true;
    }
    if (buf[1] != fc) {
        trace_.Frame("<-", buf.data(), buf.size(), "", Verdict::junk, timing_.first, timing_.last);
        e = Missed(f, Kind::badreply,
                   "unexpected function code " + Hex2(buf[1]) + " in the reply from " + from + " (sent " + Hex2(fc) + ")");
        return true;
    }
    if (buf.size() < f.recvlen) return false;
    if (!driver_.Check(k, buf.data(), f.recvlen, data)) {
        trace_.Frame("<-", buf.data(), f.recvlen, "", Verdict::badcrc, timing_.first, timing_.last);
        std::string why = "reply CRC bad";
        // A read's reply never repeats its request: the request heard back
        // is the adapter's own echo.
        if (read && buf.size() >= f.bytes.size() && std::equal(f.bytes.begin(), f.bytes.end(), buf.begin()))
            why += ECHO_HINT;
        else if (transport_->TcpStream() && LooksLikeMbap(buf))
            why += MBAP_HINT;
        e = Missed(f, Kind::crc, why);
        return true;
    }
    trace_.Frame("<-", buf.data(), f.recvlen, "", Verdict::good, timing_.first, timing_.last);
    e = Error{};
    if (read && f.datalen <= 0xFF && buf[2] != f.datalen) {
        data.clear();
        e = Missed(f, Kind::badreply,
                   "reply byte count " + std::to_string(buf[2]) + " from " + from + ", expected " +
                       std::to_string(f.datalen));
    } else if (!read && f.bytes.size() >= ECHO_LEN &&
               !std::equal(f.bytes.begin(), f.bytes.begin() + ECHO_LEN, buf.begin())) {
        data.clear();
        e = Missed(f, Kind::badreply, "the reply from " + from + " does not echo the request");
    }
    return true;
}

}  // namespace plchost
