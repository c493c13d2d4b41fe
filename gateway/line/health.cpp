// Station health: a station online, failing or offline by its last
// exchanges, and probed once per backoff interval while offline.
#include "line.h"

namespace plcgw {

using namespace plchost::modbus;

StationHealth& Line::Health(std::uint8_t station) {
    seen_[station] = true;
    return health_[station];
}

void Line::Judge(StationHealth& h, const plchost::Error& ending, std::uint64_t now) {
    if (ending.ok() || ending.kind == plchost::Kind::exception) {
        ++h.answers;
        if (ending.kind == plchost::Kind::exception) ++h.exceptions;
        if (h.Answer())
            Journal("station " + std::to_string(h.station),
                    "line " + name_ + " station " + std::to_string(h.station) + " answers again");
        h.lastanswer = now;
        return;
    }
    // A request whose time went on the silence the station's own failed try
    // owes the line got no answer because of the station: it counts, or a
    // dead station with one long try would need twice the requests to be
    // given up on.
    const bool owed = ending.kind == plchost::Kind::refused && h.consecutive > 0;
    // No answer fit to use is the station's; a line that failed or a stop is not.
    const bool noanswer = ending.kind != plchost::Kind::refused && ending.kind != plchost::Kind::io &&
                          ending.kind != plchost::Kind::stopped;
    if (!noanswer && !owed) return;  // the line's fault, not the station's
    ++h.noanswer;
    // The gateway's backoff doubles from backoffms up to backoffmaxms.
    const plchost::HealthOptions policy{options_.offlineafter, options_.backoffms, options_.backoffmaxms};
    if (h.Miss(policy, now))
        Journal("station " + std::to_string(h.station), "line " + name_ + " station " + std::to_string(h.station) + " offline after " +
                       std::to_string(h.consecutive) + " requests without an answer");
}

// An offline station gets one probe per backoff interval; the requests in
// between are answered at once.
bool Line::BetweenProbes(StationHealth& h, std::uint64_t now) {
    if (!h.BetweenProbes(now) && !(h.offline && probing_[h.station])) return false;
    ++h.skipped;
    ++counters_.offline;
    return true;
}

}  // namespace plcgw
