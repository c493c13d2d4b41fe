// What the line counts of each answer and each exchange.
#include "line.h"

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;

namespace {

void AddCounters(Counters& c, const plchost::SessionCounters& after, const plchost::SessionCounters& before) {
    c.frames += after.frames - before.frames;
    c.tries += after.tries - before.tries;
    c.timeouts += after.timeouts - before.timeouts;
    c.crcerrors += after.badcrc - before.badcrc;
    c.otherstation += after.otherstation - before.otherstation;
    c.badreply += after.badreply - before.badreply;
}

}  // namespace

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

void Line::CountExchange(std::uint8_t station, const plchost::SessionCounters& before,
                         const plchost::SessionCounters& after) {
    std::lock_guard<std::mutex> lock(mu_);
    AddCounters(counters_, after, before);
    if (station == STATION_BROADCAST) return;
    StationHealth& h = Health(station);
    h.timeouts += after.timeouts - before.timeouts;
    h.crcerrors += after.badcrc - before.badcrc;
    h.otherstation += after.otherstation - before.otherstation;
    h.badreply += after.badreply - before.badreply;
}

}  // namespace plcgw
