// Station health: a station online, failing or offline by its last
// exchanges, and probed once per backoff interval while offline.
#include "line.h"

namespace plcgw {

using namespace plchost::modbus;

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

// An offline station gets one probe per backoff interval; the requests in
// between are answered at once.
bool Line::BetweenProbes(StationHealth& h, std::uint64_t now) {
    if (!h.offline || (now >= h.nextprobe && !probing_[h.station])) return false;
    ++h.skipped;
    ++counters_.offline;
    return true;
}

}  // namespace plcgw
