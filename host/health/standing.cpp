#include "host/health/standing.h"

#include <algorithm>

namespace plchost {

bool Standing::Answer() {
    const bool back = offline;
    offline = false;
    state = Health::online;
    consecutive = 0;
    backoffms = 0;
    nextprobe = 0;
    return back;
}

bool Standing::Miss(const HealthOptions& o, std::uint64_t now) {
    ++consecutive;
    if (offline) {
        // A probe without an answer: wait longer before the next one.
        backoffms = std::min(2 * backoffms, std::max(o.backoffmaxms, o.backoffms));
        nextprobe = now + 1000ull * backoffms;
        return false;
    }
    if (consecutive < o.offlineafter) {  // consecutive is 1 at least: offlineafter 0 acts as 1
        state = Health::failing;
        return false;
    }
    offline = true;
    state = Health::offline;
    backoffms = o.backoffms;
    nextprobe = now + 1000ull * backoffms;
    return true;
}

unsigned Standing::RetryMs(std::uint64_t now) const {
    return BetweenProbes(now) ? static_cast<unsigned>((nextprobe - now + 999) / 1000) : 0;
}

}  // namespace plchost
