// A station's standing on its line, one policy for the gateway's line and
// the poller: online while it answers, failing after a request without an
// answer, offline (given up on) after offlineafter in a row. An offline
// station is tried once per backoff interval, the first wait backoffms,
// doubling with each probe it does not answer up to backoffmaxms; a
// backoffmaxms no greater than backoffms keeps the wait fixed. Its first
// answer brings it back online at once.
//
// What counts as an answer or a miss is the caller's to say: an exception
// is an answer (the station is there and refuses one request), and a failure
// of the line itself is neither. The times are the caller's clock's
// (host/health/clock.h), in microseconds.
#ifndef PLCRTU_HOST_HEALTH_STANDING_H
#define PLCRTU_HOST_HEALTH_STANDING_H

#include <cstdint>

namespace plchost {

struct HealthOptions {
    unsigned offlineafter = 3;   // requests in a row without an answer that put a station offline
    unsigned backoffms = 1000;   // then the first wait between its probes
    unsigned backoffmaxms = 30000;  // the longest, after doubling
};

// unknown: asked, but no exchange has ended yet.
enum class Health { unknown, online, failing, offline };

struct Standing {
    Health state = Health::unknown;
    bool offline = false;
    unsigned consecutive = 0;     // requests in a row that got no answer
    unsigned backoffms = 0;       // while offline: the wait between probes
    std::uint64_t nextprobe = 0;  // while offline: when the next request may go out as a probe

    // The station answered; true when it was offline until now.
    bool Answer();
    // A request got no answer because of the station; true when this one
    // put it offline.
    bool Miss(const HealthOptions& o, std::uint64_t now);
    // Offline, and the next probe's time has not come: the request is not
    // sent. Only one probe at a time is the caller's to keep.
    bool BetweenProbes(std::uint64_t now) const { return offline && now < nextprobe; }
    // While between probes: the time to the next one, rounded up to a ms.
    unsigned RetryMs(std::uint64_t now) const;
};

}  // namespace plchost

#endif
