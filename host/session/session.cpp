#include "host/session/session.h"

#include <algorithm>
#include <cstdio>

#include "host/model/areas.h"
#include "host/line/stop.h"
#include "host/modbus.h"

namespace plchost {

using namespace modbus;

namespace {

constexpr std::size_t ECHO_LEN = 6;       // a write reply echoes station, fc, address, quantity or value
// Time the controller may take to act on a request, on top of the time the
// frames take on the line. Generous, as libmodbus's 500 ms response timeout
// is: an answer that comes after the host gave up is lost work, and a host
// that waits too little for a slow controller spends every try on answers it
// then has to wait out and drop.
constexpr unsigned TURNAROUND_MS = 500;
// The least time the line is given to fall quiet before a frame, on top of
// the silence asked for.
constexpr unsigned QUIET_LIMIT_MS = 1000;
constexpr const char* ECHO_HINT = " (the request came back instead of a reply: this adapter echoes, use --echo)";
constexpr const char* MBAP_HINT = " (this peer speaks Modbus TCP: did you mean --modbus-tcp?)";

// A Modbus TCP server sent an RTU frame reads the frame's first bytes as an
// MBAP header and answers in MBAP: the header's protocol id (bytes 2 and 3)
// is zero and its length field counts exactly the bytes after it.
bool LooksLikeMbap(const std::vector<std::uint8_t>& b) {
    constexpr std::size_t HEADER = 6;  // transaction id, protocol id, length
    if (b.size() < HEADER + 2 || b[2] != 0 || b[3] != 0) return false;
    const std::size_t length = static_cast<std::size_t>(b[4]) << 8 | b[5];
    return HEADER + length == b.size();
}

}  // namespace

const char* FailureName(Failure f) {
    switch (f) {
    case Failure::none: return "none";
    case Failure::timeout: return "timeout";
    case Failure::crc: return "crc";
    case Failure::exception: return "exception";
    case Failure::otherstation: return "other station";
    case Failure::transport: return "transport";
    case Failure::interrupted: return "interrupted";
    case Failure::other: return "other";
    }
    return "?";
}

Session::Session(Driver& driver, Transport& transport, SessionOptions options, Trace& trace)
    : driver_(driver), transport_(&transport), options_(options), trace_(trace) {}

void Session::Attach(Transport& transport) {
    transport_ = &transport;
    settleus_ = settleUntil_ = 0;
    settleStation_ = 0x100;
    lastTimedOut_ = false;
}

unsigned Session::TimeoutMs(const PlanFrame& f) const { return TimeoutMs(f.sendlen, f.recvlen); }

unsigned Session::TimeoutMs(std::size_t sendlen, std::size_t recvlen) const {
    if (options_.timeoutms) return options_.timeoutms;
    const double us = static_cast<double>(sendlen + recvlen) * options_.line.CharBits() * 1e6 / options_.line.baud;
    return static_cast<unsigned>(us / 1000 + 1) + TURNAROUND_MS;
}

std::uint64_t Session::SettleLeftMicros(std::uint8_t station) const {
    const std::uint64_t now = NowMicros();
    return station == settleStation_ && now < settleUntil_ ? settleUntil_ - now : 0;
}

Session::TryResult Session::Try(const Plan& plan, unsigned k, std::vector<std::uint8_t>& data, std::string& why) {
    const PlanFrame& f = plan.frames[k - 1];
    const std::uint8_t station = f.bytes[0];
    const std::uint8_t fc = f.bytes[1];
    const bool read = f.datalen > 0 || f.dataoff > 0;
    const std::string from = "station " + std::to_string(station);

    std::uint8_t chunk[4096];
    bool heardlate = false;
    auto dropped = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
        if (bytes.empty()) return;
        if (lastTimedOut_ && !heardlate) ++counters_.late;
        heardlate = heardlate || lastTimedOut_;
        trace_.Frame("<-", bytes.data(), bytes.size(), lastTimedOut_ ? "late: dropped" : "dropped",
                     lastTimedOut_ ? Verdict::late : Verdict::junk, at);
    };
    {
        // Whatever came in since the last exchange is shown before it goes:
        // a late answer to a try given up on, or noise on the line.
        std::vector<std::uint8_t> stale;
        std::string ignored;
        const std::uint64_t at = NowMicros();
        for (long n; stale.size() < MAX_RTU_FRAME && (n = transport_->Recv(chunk, sizeof chunk, 0, ignored)) > 0;)
            stale.insert(stale.end(), chunk, chunk + n);
        dropped(stale, at);
        // Those bytes came at a time unknown: the silence starts over.
        if (!stale.empty() && settleStation_ <= 0xFF) settleUntil_ = at + settleus_;
        if (!stale.empty()) lastByte_ = 0;
    }
    transport_->Flush();
    // After a failed try, a frame to the same station waits until the line
    // has been silent as long as the answer was waited for, so that a late
    // answer comes now and is dropped instead of being read as the answer to
    // this frame. The time since the failure counts if nothing came in
    // meanwhile. Another station's frame need not wait: a late answer
    // carries the failed station's number and is discarded as such.
    {
        std::uint64_t silence = transport_->GapMicros();
        std::uint64_t now = NowMicros();
        const bool settle = station == settleStation_ && now < settleUntil_;
        // The silence counts from the last byte on the line, and ends when it
        // ends, not at the next whole millisecond: a frame whose silence has
        // already passed goes at once. Anything heard meanwhile starts it over
        // the watchful way below.
        bool quiet = false;
        if (!settle && lastByte_) {
            const std::uint64_t owed = now < lastByte_ + silence ? lastByte_ + silence - now : 0;
#ifdef _WIN32
            // A sleep there lasts a whole timer tick: the transport's own
            // bounded wait for the rest of the silence is the better clock.
            if (owed) {
                std::vector<std::uint8_t> late;
                quiet = transport_->Quiet(owed, owed + 1000ull * std::max(TimeoutMs(f), QUIET_LIMIT_MS), why, &late);
                dropped(late, now);
                if (!quiet) return TryResult::failed;
            }
#else
            if (owed) WaitMicros(owed);
#endif
            if (!quiet) {
                const long n = transport_->Recv(chunk, sizeof chunk, 0, why);
                if (n < 0) return TryResult::failed;
                if (n > 0) dropped(std::vector<std::uint8_t>(chunk, chunk + n), NowMicros());
                quiet = n == 0;
            }
            now = NowMicros();
        }
        if (!quiet) {
            if (settle) silence = std::max(silence, settleUntil_ - now);
            const std::uint64_t limit = silence + 1000ull * std::max(TimeoutMs(f), QUIET_LIMIT_MS);
            std::vector<std::uint8_t> late;
            quiet = transport_->Quiet(silence, limit, why, &late);
            dropped(late, now);
            if (!quiet) return TryResult::failed;
        }
        if (station == settleStation_) settleStation_ = 0x100;
    }
    lastTimedOut_ = false;
    timing_ = ReplyTiming{};
    const std::string part =
        plan.frames.size() > 1 ? "frame " + std::to_string(k) + "/" + std::to_string(plan.frames.size()) : std::string();
    const std::uint64_t start = NowMicros();
    if (!transport_->Send(f.bytes.data(), f.bytes.size(), why)) {
        if (transport_->LastSendFailure() != Transport::SendFailure::collision) return TryResult::failed;
        lastByte_ = NowMicros();
        trace_.Frame("->", f.bytes.data(), f.bytes.size(), part.empty() ? why : part + ", " + why, Verdict::collision,
                     start);
        return TryResult::collision;
    }
    const std::uint64_t sent = transport_->LastByteSentMicros();
    timing_.sent = sent ? sent : NowMicros();
    lastByte_ = timing_.sent;
    if (station == STATION_BROADCAST) {
        // Nobody answers a broadcast; the stations get the time to act on it
        // before anything else goes out.
        trace_.Frame("->", f.bytes.data(), f.bytes.size(), part.empty() ? "broadcast" : part + ", broadcast",
                     Verdict::sent, start, timing_.sent);
        SleepMicros(1000ull * options_.broadcastms);
        return TryResult::ok;
    }
    trace_.Frame("->", f.bytes.data(), f.bytes.size(), part, Verdict::sent, start, timing_.sent);

    const std::uint64_t deadline = NowMicros() + 1000ull * TimeoutMs(f);
    std::vector<std::uint8_t> buf;
    for (;;) {
        if (buf.size() >= 2 && buf[0] != station) {
            // Another station answering on a shared line: skip its frame and
            // keep listening for ours.
            std::size_t len = 0;
            if (buf[1] & EXCEPTION_FLAG) len = EXCEPTION_LEN;
            else if (!read) len = f.recvlen;
            else if (buf.size() >= 3) len = std::size_t{buf[2]} + 5;
            if (len && buf.size() >= len) {
                trace_.Frame("<-", buf.data(), len, "from station " + std::to_string(buf[0]) + ": discarded",
                             Verdict::otherstation, timing_.first, timing_.last);
                ++counters_.otherstation;
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
                continue;
            }
        } else if (buf.size() >= 2 && buf[1] == (fc | EXCEPTION_FLAG)) {
            // An exception reply is 5 bytes: no need to wait for the full length.
            if (buf.size() >= EXCEPTION_LEN) {
                const bool crc = modbus::CrcOk(buf.data(), EXCEPTION_LEN);
                trace_.Frame("<-", buf.data(), EXCEPTION_LEN, "", crc ? Verdict::exception : Verdict::badcrc,
                             timing_.first, timing_.last);
                if (!crc) {
                    why = "reply CRC bad";
                    if (transport_->TcpStream() && LooksLikeMbap(buf)) why += MBAP_HINT;
                    return TryResult::badcrc;
                }
                why = ExceptionText(buf[2]) + " from " + from;
                excode_ = buf[2];
                return TryResult::exception;
            }
        } else if (buf.size() >= 2 && buf[1] != fc) {
            trace_.Frame("<-", buf.data(), buf.size(), "", Verdict::junk, timing_.first, timing_.last);
            why = "unexpected function code " + Hex2(buf[1]) + " in the reply from " + from + " (sent " + Hex2(fc) + ")";
            return TryResult::badreply;
        } else if (buf.size() >= f.recvlen) {
            if (!driver_.Check(k, buf.data(), f.recvlen, data)) {
                trace_.Frame("<-", buf.data(), f.recvlen, "", Verdict::badcrc, timing_.first, timing_.last);
                why = "reply CRC bad";
                // A read's reply never repeats its request: the request heard
                // back is the adapter's own echo.
                if (read && buf.size() >= f.bytes.size() && std::equal(f.bytes.begin(), f.bytes.end(), buf.begin()))
                    why += ECHO_HINT;
                else if (transport_->TcpStream() && LooksLikeMbap(buf))
                    why += MBAP_HINT;
                return TryResult::badcrc;
            }
            trace_.Frame("<-", buf.data(), f.recvlen, "", Verdict::good, timing_.first, timing_.last);
            if (read && f.datalen <= 0xFF && buf[2] != f.datalen) {
                why = "reply byte count " + std::to_string(buf[2]) + " from " + from + ", expected " +
                      std::to_string(f.datalen);
                data.clear();
                return TryResult::badreply;
            }
            if (!read && f.bytes.size() >= ECHO_LEN && !std::equal(f.bytes.begin(), f.bytes.begin() + ECHO_LEN, buf.begin())) {
                why = "the reply from " + from + " does not echo the request";
                data.clear();
                return TryResult::badreply;
            }
            return TryResult::ok;
        }

        const std::uint64_t now = NowMicros();
        const long n = now >= deadline ? 0
                                       : transport_->Recv(chunk, sizeof chunk,
                                                         static_cast<unsigned>((deadline - now + 999) / 1000), why);
        if (n < 0) return TryResult::failed;
        if (n == 0) {
            if (!buf.empty()) trace_.Frame("<-", buf.data(), buf.size(), "incomplete", Verdict::junk, timing_.first, timing_.last);
            lastTimedOut_ = true;
            why = buf.empty() ? std::string() : "last try got " + std::to_string(buf.size()) + " bytes";
            if (transport_->TcpStream() && LooksLikeMbap(buf)) why += MBAP_HINT;
            return TryResult::timeout;
        }
        timing_.last = NowMicros();
        lastByte_ = timing_.last;
        if (!timing_.first) timing_.first = timing_.last;
        buf.insert(buf.end(), chunk, chunk + n);
    }
}

bool Session::Run(const Plan& plan, std::vector<std::uint8_t>& data, std::string& error) {
    std::vector<std::vector<std::uint8_t>> parts;
    data.clear();
    if (!Run(plan, parts, error)) return false;
    for (const auto& p : parts) data.insert(data.end(), p.begin(), p.end());
    return true;
}

bool Session::Run(const Plan& plan, std::vector<std::vector<std::uint8_t>>& data, std::string& error) {
    data.clear();
    last_ = Failure::none;
    excode_ = 0;
    if (plan.frames.empty()) {
        last_ = Failure::other;
        error = "the driver built no frame for this request";
        return false;
    }
    const unsigned tries = options_.tries ? options_.tries : 1;
    for (unsigned k = 1; k <= plan.frames.size(); ++k) {
        const PlanFrame& f = plan.frames[k - 1];
        ++counters_.frames;
        std::vector<std::uint8_t> part;
        std::string why;
        TryResult r = TryResult::failed;
        const unsigned long otherbefore = counters_.otherstation;
        for (unsigned t = 1; t <= tries; ++t) {
            if (transport_->Stopped()) {
                r = TryResult::failed;
                why = "stopped";
                break;
            }
            ++counters_.tries;
            r = Try(plan, k, part, why);
            // Modbus TCP tells a late answer by its transaction id: no
            // silence is owed after a failed try.
            if ((r == TryResult::timeout || r == TryResult::badcrc || r == TryResult::badreply) &&
                !transport_->MatchesReplies()) {
                settleus_ = 1000ull * TimeoutMs(f);
                settleUntil_ = NowMicros() + settleus_;
                settleStation_ = f.bytes[0];
            }
            if (r == TryResult::timeout) ++counters_.timeouts;
            if (r == TryResult::badcrc) ++counters_.badcrc;
            if (r == TryResult::badreply) ++counters_.badreply;
            if (r == TryResult::exception) ++counters_.exceptions;
            if (r == TryResult::collision) ++counters_.collisions;
            // An exception is the controller's definite answer, and a broken
            // transport will not mend itself: neither is tried again.
            if (r == TryResult::ok || r == TryResult::exception || r == TryResult::failed) break;
            trace_.Note("try " + std::to_string(t) + " of " + std::to_string(tries) + " failed: " +
                        (r == TryResult::timeout ? "timeout" : why));
        }
        if (r == TryResult::ok) {
            data.push_back(std::move(part));
            continue;
        }
        const std::string triesText = std::to_string(tries) + (tries == 1 ? " try" : " tries");
        const std::string station = "station " + std::to_string(f.bytes[0]);
        last_ = r == TryResult::timeout ? (counters_.otherstation > otherbefore ? Failure::otherstation : Failure::timeout)
                : r == TryResult::badcrc    ? Failure::crc
                : r == TryResult::exception ? Failure::exception
                : r == TryResult::failed    ? (transport_->Stopped() ? Failure::interrupted : Failure::transport)
                                            : Failure::other;
        switch (r) {
        case TryResult::timeout:
            error = "timeout after " + triesText + " waiting for " + std::to_string(f.recvlen) + " bytes from " + station;
            if (!why.empty()) error += " (" + why + ")";
            if (counters_.otherstation > otherbefore)
                error += "; discarded " + std::to_string(counters_.otherstation - otherbefore) +
                         " frames of other stations";
            break;
        case TryResult::badcrc:
            error = "reply CRC bad from " + station + " after " + triesText;
            if (why.find(ECHO_HINT) != std::string::npos) error += ECHO_HINT;
            if (why.find(MBAP_HINT) != std::string::npos) error += MBAP_HINT;
            break;
        case TryResult::badreply:
        case TryResult::collision:
            error = why + " after " + triesText;
            break;
        default:
            error = why;
            break;
        }
        if (plan.frames.size() > 1)
            error += " (frame " + std::to_string(k) + " of " + std::to_string(plan.frames.size()) + ")";
        data.clear();
        return false;
    }
    return true;
}

namespace {

void ToWords(const std::vector<std::uint8_t>& data, std::vector<std::uint16_t>& words) {
    words.clear();
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
}

std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t i) {
    return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}

// What a call asks for, checked before the driver builds anything: the
// area's kind, whether it may be written, how many elements, and that they
// all lie in the area. The driver would build something for nearly any
// input (a cut-short write, an address that wraps into another area, a
// function 16 frame of quantity 0 for a bit written to a word area); the
// session refuses instead, saying why.
struct Ask {
    const char* call;  // "ReadWords", for messages
    Area area;
    std::int32_t first;
    unsigned long elements;  // registers or bits
};

bool Check(const char* call, char letter, AreaKind kind, bool write, std::int32_t first, std::size_t count,
           unsigned long most, const char* unit, unsigned long perunit, Ask& ask, std::string& error) {
    // Counts past most are refused below, before elements is used.
    ask = {call, FindArea(letter), first, count > most ? 0ul : static_cast<unsigned long>(count) * perunit};
    const std::string head = std::string(call) + " " + std::string(1, letter) + std::to_string(first) + ": ";
    if (ask.area.kind == AreaKind::none) {
        error = head + "no area has the letter '" + std::string(1, letter) + "'";
        return false;
    }
    if (ask.area.kind != kind) {
        error = head + std::string(1, letter) + " is a " + (ask.area.kind == AreaKind::word ? "word" : "bit") +
                " area; " + call + " works on " + (kind == AreaKind::word ? "word" : "bit") + " areas";
        return false;
    }
    if (write && !ask.area.writable) {
        error = head + std::string(1, letter) + " is an input area and cannot be written";
        return false;
    }
    if (count < 1 || count > most) {
        error = head + std::to_string(count) + " " + unit + ": " + call + " takes 1 to " + std::to_string(most) + " " +
                unit;
        return false;
    }
    std::string why;
    if (!ElementsFit(ask.area, first, ask.elements, why)) {
        error = head + why;
        return false;
    }
    return true;
}

bool Covers(const Plan& plan, const Ask& ask, std::uint8_t station, std::uint8_t fc,
            const std::vector<std::uint16_t>* words, std::string& error) {
    if (PlanCovers(plan, ask.area, station, fc, ask.first, ask.elements, words, error)) return true;
    error = std::string(ask.call) + ": " + error;
    return false;
}

}  // namespace

bool PlanCovers(const Plan& plan, const Area& area, std::uint8_t station, std::uint8_t fc, std::int32_t first,
                unsigned long elements, const std::vector<std::uint16_t>* words, std::string& error) {
    const std::string head = "the driver's plan ";
    if (plan.frames.empty()) {
        error = head + "holds no frame";
        return false;
    }
    unsigned long next = 0;  // elements covered so far
    for (std::size_t i = 0; i < plan.frames.size(); ++i) {
        const std::vector<std::uint8_t>& b = plan.frames[i].bytes;
        const std::string frame = head + "frame " + std::to_string(i + 1) + " ";
        if (b.size() < 8 || b[0] != station || b[1] != fc) {
            error = frame + "is not a function " + Hex2(fc) + " request to station " + std::to_string(station);
            return false;
        }
        const unsigned address = Be16(b, 2);
        const unsigned long quantity = fc == FC_WRITE_COIL || fc == FC_WRITE_REGISTER ? 1 : Be16(b, 4);
        if (address != area.base + static_cast<unsigned long>(first) + next || quantity == 0 ||
            next + quantity > elements) {
            error = frame + "asks for " + std::to_string(quantity) + " elements at address " + Hex4(address) +
                    ", not the elements asked for from " + std::to_string(next);
            return false;
        }
        if (words) {
            const std::size_t at = fc == FC_WRITE_REGISTER ? 4 : 7;
            bool same = b.size() >= at + 2 * quantity;
            for (unsigned long k = 0; same && k < quantity; ++k) same = Be16(b, at + 2 * k) == (*words)[next + k];
            if (!same) {
                error = frame + "does not carry the words asked for";
                return false;
            }
        }
        next += quantity;
    }
    if (next != elements) {
        error = head + "covers " + std::to_string(next) + " of the " + std::to_string(elements) + " elements asked for";
        return false;
    }
    return true;
}

bool Session::Refuse(const std::string& why, std::string& error) {
    last_ = Failure::other;
    error = why;
    return false;
}

bool Session::ReadWords(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                        std::vector<std::uint16_t>& words, std::string& error) {
    words.clear();
    Ask ask;
    std::string why;
    if (!Check("ReadWords", area, AreaKind::word, false, addr, count, MAXREADREGS, "words", 1, ask, why))
        return Refuse(why, error);
    const Plan plan = driver_.Read(area, station, addr, count);
    if (!Covers(plan, ask, station, FC_READ_REGISTERS, nullptr, why)) return Refuse(why, error);
    std::vector<std::uint8_t> data;
    if (!Run(plan, data, error)) return false;
    ToWords(data, words);
    if (words.size() != count) {
        words.clear();
        return Refuse("ReadWords: " + std::to_string(data.size()) + " data bytes for " + std::to_string(count) + " words",
                      error);
    }
    return true;
}

bool Session::ReadBits(char area, std::uint8_t station, std::int32_t addr, std::uint16_t groups,
                       std::vector<std::uint8_t>& bits, std::string& error) {
    bits.clear();
    Ask ask;
    std::string why;
    // A group is 16 bits: one reply holds at most 125 of them (2000 bits).
    if (!Check("ReadBits", area, AreaKind::bit, false, addr, groups, MAXREADCOILS / 16, "groups of 16 bits", 16, ask,
               why))
        return Refuse(why, error);
    const Plan plan = driver_.Read(area, station, addr, groups);
    if (!Covers(plan, ask, station, FC_READ_COILS, nullptr, why)) return Refuse(why, error);
    std::vector<std::uint8_t> data;
    if (!Run(plan, data, error)) return false;
    if (data.size() != 2u * groups)
        return Refuse("ReadBits: " + std::to_string(data.size()) + " data bytes for " + std::to_string(groups) +
                          " groups of 16 bits",
                      error);
    // The first element is bit 0 of the first byte, eight to a byte.
    for (std::uint8_t byte : data)
        for (int j = 0; j < 8; ++j) bits.push_back(static_cast<std::uint8_t>(byte >> j & 1));
    return true;
}

bool Session::WriteWords(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                         std::string& error) {
    Ask ask;
    std::string why;
    if (!Check("WriteWords", area, AreaKind::word, true, addr, words.size(), MAXWRITEREGS, "words", 1, ask, why))
        return Refuse(why, error);
    const Plan plan = driver_.Write(area, station, addr, words);
    if (!Covers(plan, ask, station, words.size() == 1 ? FC_WRITE_REGISTER : FC_WRITE_REGISTERS, &words, why))
        return Refuse(why, error);
    std::vector<std::uint8_t> data;
    return Run(plan, data, error);
}

bool Session::SetBit(char area, std::uint8_t station, std::int32_t addr, bool on, std::string& error) {
    Ask ask;
    std::string why;
    if (!Check("SetBit", area, AreaKind::bit, true, addr, 1, 1, "bits", 1, ask, why)) return Refuse(why, error);
    const Plan plan = driver_.SetBit(area, station, addr, on);
    if (!Covers(plan, ask, station, FC_WRITE_COIL, nullptr, why)) return Refuse(why, error);
    if (Be16(plan.frames[0].bytes, 4) != (on ? COIL_ON : COIL_OFF))
        return Refuse("SetBit: the driver's frame does not switch the bit " + std::string(on ? "on" : "off"), error);
    std::vector<std::uint8_t> data;
    return Run(plan, data, error);
}

bool Session::BlockRead(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                        std::vector<std::uint16_t>& words, std::string& error) {
    words.clear();
    Ask ask;
    std::string why;
    if (!Check("BlockRead", area, AreaKind::word, false, addr, count, MAXWORDS, "words", 1, ask, why))
        return Refuse(why, error);
    const Plan plan = driver_.BlockRead(area, station, addr, count);
    if (!Covers(plan, ask, station, FC_READ_REGISTERS, nullptr, why)) return Refuse(why, error);
    std::vector<std::vector<std::uint8_t>> parts;
    if (!Run(plan, parts, error)) return false;
    // Each frame's registers go where its frameaddr says.
    words.assign(count, 0);
    for (std::size_t i = 0; i < plan.frames.size(); ++i) {
        const PlanFrame& f = plan.frames[i];
        std::vector<std::uint16_t> part;
        ToWords(parts[i], part);
        const long at = static_cast<long>(f.frameaddr) - addr;
        if (at < 0 || part.size() != f.framewords || static_cast<std::size_t>(at) + part.size() > words.size()) {
            words.clear();
            return Refuse("the plan's frame " + std::to_string(i + 1) + " (element " + std::to_string(f.frameaddr) +
                              ", " + std::to_string(f.framewords) + " words) lies outside the block asked for",
                          error);
        }
        std::copy(part.begin(), part.end(), words.begin() + at);
    }
    return true;
}

bool Session::BlockWrite(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                         std::string& error) {
    Ask ask;
    std::string why;
    if (!Check("BlockWrite", area, AreaKind::word, true, addr, words.size(), MAXBLOCKWORDS, "words", 1, ask, why))
        return Refuse(why, error);
    const Plan plan = driver_.BlockWrite(area, station, addr, words);
    if (!Covers(plan, ask, station, FC_WRITE_REGISTERS, &words, why)) return Refuse(why, error);
    std::vector<std::uint8_t> data;
    return Run(plan, data, error);
}

}  // namespace plchost
