// Report by exception, as the JSON north and the Sparkplug edge node both
// do it: a tag's reading is news when it is the first, when its quality is
// not the one last reported, or when a good value moved past the tag's
// deadband from the value last reported; and every tag goes out again at
// the integrity publish, whether it changed or not.
#ifndef PLCRTU_NORTH_REPORT_BY_EXCEPTION_H
#define PLCRTU_NORTH_REPORT_BY_EXCEPTION_H

#include <cstdint>

#include "host/data/tags.h"
#include "host/data/values.h"
#include "host/health/clock.h"

namespace plcnorth {

struct Deadband {
    bool has = false;      // none: every good reading is news
    double band = 0;       // 0: any change
    bool percent = false;  // band in percent of the value last reported
};
// The tag file's deadband of t.
Deadband DeadbandOf(const plchost::Tag& t);

// Whether now moved past the deadband from last (the value last reported):
// a string or a change between string and number on any change of text or
// kind, NaN to NaN is no change but NaN to a number is, and otherwise by
// more than the band (any change at 0). Without a deadband every value is.
bool PastDeadband(const Deadband& d, const plchost::Value& last, const plchost::Value& now);

// Whether a reading is reported. reported: something was reported for the
// tag before; samequality: this reading's quality is the one last reported;
// good: it holds a value read now (a bad or stale one of the quality last
// reported is no news by itself).
bool IsNews(const Deadband& d, bool reported, bool samequality, bool good, const plchost::Value& last,
            const plchost::Value& now);

// The integrity publish's timer: due at its first look and then once a
// period on the clock it is handed (its steady time: a wall clock set back
// does not hold it up); never with a period of 0.
class IntegrityTimer {
  public:
    IntegrityTimer(unsigned periodms, const plchost::Clock& clock) : periodus_(1000ull * periodms), clock_(clock) {}
    // True when a period passed since it was last true (and then it starts
    // the next period now).
    bool Due();

  private:
    std::uint64_t periodus_;
    const plchost::Clock& clock_;
    bool started_ = false;
    std::uint64_t last_ = 0;
};

}  // namespace plcnorth

#endif
