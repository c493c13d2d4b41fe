// A request's exchange on the line: its line time, the tries and timeout
// its deadline leaves, and the driver's operations through the session.
#include "line.h"

#include <algorithm>

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;

namespace {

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

// The lead job's exchange: the station's settings, cut to the deadline;
// the driver's operations on the session; what it counted; the answer.
std::vector<std::uint8_t> Line::Carry(const Job& job, plchost::Error& ending) {
    const Action& a = job.action;
    plchost::Session& s = *session_;
    unsigned tries = StationSettings(a);
    if (!FitDeadline(job, tries)) {
        ending = plchost::Fail(plchost::Kind::refused, a.station, "not sent: its deadline leaves no time for a try");
        return ExceptionPdu(job.pdu[0], EX_GATEWAY_TARGET);
    }
    s.SetTries(tries);
    const plchost::SessionCounters before = s.Counters();
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> bits;
    ending = Exchange(a, words, bits);
    CountExchange(a.station, before, s.Counters());
    if (ending.ok()) return AnswerPdu(job.pdu.data(), job.pdu.size(), a, words, bits);
    return Failed(job, ending);
}

unsigned Line::StationSettings(const Action& a) {
    bool offline = false;
    StationOptions so;
    {
        std::lock_guard<std::mutex> lock(mu_);
        offline = health_[a.station].offline;
        auto it = options_.stations.find(a.station);
        if (it != options_.stations.end()) so = it->second;
    }
    session_->SetTimeoutMs(so.timeoutms ? so.timeoutms : options_.session.timeoutms);
    // A probe of an offline station is one try: it costs one timeout.
    return offline ? 1 : std::max(1u, so.tries ? so.tries : options_.session.tries);
}

// Every try within the request's deadline, so that its client gets an
// answer before it gives up: the tries and their timeout shrink to fit, and
// a request that cannot fit a try of the least useful length is answered 0B
// without going out. A failed try on a line that cannot tell a late answer
// owes the line a silence of one timeout before the next try; a try's
// timeout runs from the end of its request, and covers the answer: n tries
// of timeout T cost n (T + send) + (n - 1) T.
bool Line::FitDeadline(const Job& job, unsigned& tries) {
    const Action& a = job.action;
    plchost::Session& s = *session_;
    const FrameLengths len = Lengths(a);
    const std::uint64_t now = clock_.Now();
    const std::uint64_t wire = FrameLengths{len.send, 0}.WireMicros(options_.session.line);
    const std::uint64_t margin = 1000ull * DEADLINE_MARGIN_MS;
    const std::uint64_t budget = job.deadline > now + margin ? job.deadline - now - margin : 0;
    const bool settles = !transport_->MatchesReplies();
    auto need = [&](unsigned n, std::uint64_t t) { return n * (t + wire) + (settles ? (n - 1) * t : 0); };
    const unsigned timeout = s.TimeoutMs(len.send, len.recv);
    if (a.station == STATION_BROADCAST || budget >= need(tries, 1000ull * timeout)) return true;
    const std::uint64_t least = LeastTimeoutMicros(a);
    if (budget < need(1, least)) {
        if (trace_.On())
            trace_.Note("request from " + job.client + " not sent: " + std::to_string(budget / 1000) +
                        " ms left before its deadline");
        return false;
    }
    while (tries > 1 && need(tries, least) > budget) --tries;
    const std::uint64_t per = settles ? 2 * tries - 1 : tries;  // timeouts in the budget
    const std::uint64_t fit = (budget - std::uint64_t{tries} * wire) / per / 1000;
    s.SetTimeoutMs(static_cast<unsigned>(std::min<std::uint64_t>(timeout, fit)));
    return true;
}

// A broadcast (station 0) goes through the same calls: the session sends it
// with its checks and awaits no answer.
plchost::Error Line::Exchange(const Action& a, std::vector<std::uint16_t>& words, std::vector<std::uint8_t>& bits) {
    plchost::Session& s = *session_;
    plchost::Error e;
    switch (a.kind) {
    case Kind::readwords:
        e = s.ReadWords(WORD_AREA, a.station, a.addr, a.count, words);
        if (e.ok() && words.size() != a.count)
            e = plchost::Fail(plchost::Kind::badreply, a.station,
                              "the read brought " + std::to_string(words.size()) + " registers, not " +
                                  std::to_string(a.count));
        break;
    case Kind::readbits: {
        const std::vector<BitChunk> chunks = BitChunks(a.addr, a.count);
        std::vector<std::uint8_t> all;
        for (const BitChunk& c : chunks) {
            std::vector<std::uint8_t> part;
            e = s.ReadBits(BIT_AREA, a.station, c.addr, c.groups, part);
            if (!e.ok()) break;
            if (part.size() != BIT_GROUP * c.groups) {
                e = plchost::Fail(plchost::Kind::badreply, a.station,
                                  "the bit read brought " + std::to_string(part.size()) + " coils, not " +
                                      std::to_string(BIT_GROUP * c.groups));
                break;
            }
            all.insert(all.end(), part.begin(), part.end());
        }
        if (e.ok()) {
            const std::size_t skipbits = a.addr - chunks.front().addr;
            bits.assign(all.begin() + static_cast<long>(skipbits),
                        all.begin() + static_cast<long>(skipbits + a.count));
        }
        break;
    }
    case Kind::writewords:
        e = s.WriteWords(WORD_AREA, a.station, a.addr, a.words);
        break;
    case Kind::setbit:
        e = s.SetBit(BIT_AREA, a.station, a.addr, a.on);
        break;
    }
    return e;
}

std::vector<std::uint8_t> Line::Failed(const Job& job, const plchost::Error& e) {
    const std::string& error = e.text;
    const Action& a = job.action;
    const std::uint8_t fc = job.pdu[0];
    monitor_.Error(job.client + " line " + name_ + " unit " + std::to_string(a.station) + " " + Describe(a) + ": " +
                   error);
    switch (e.kind) {
    case plchost::Kind::exception:
        return ExceptionPdu(fc, e.excode);
    case plchost::Kind::io:
        LineFailed(error);
        return ExceptionPdu(fc, EX_GATEWAY_PATH);
    default:
        // No answer, a bad CRC, replies from others only, a reply that is
        // not the answer, or a short read our own check caught.
        return ExceptionPdu(fc, EX_GATEWAY_TARGET);
    }
}

}  // namespace plcgw
