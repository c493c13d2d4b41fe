/*
 * Decides which readings go out, by comparing each with the value last reported, and when the
 * periodic publish of everything is due.
 */
#include "north/report_by_exception.h"

#include <cmath>

namespace plcnorth {

using plchost::Value;

Deadband DeadbandOf(const plchost::Tag& t) {
    Deadband d;
    d.has = t.hasdeadband;
    d.band = t.deadband;
    d.percent = t.deadbandpercent;
    return d;
}

bool PastDeadband(const Deadband& d, const Value& last, const Value& now) {
    if (!d.has) return true;
    if (now.isstring || last.isstring) return now.isstring != last.isstring || now.text != last.text;
    const double a = now.number, b = last.number;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
    // At 5 percent of a last value of 200 the band is 10: 210 is held back, 210.5 passes. A last
    // value of 0 gives band 0, so any change passes.
    const double band = d.percent ? std::fabs(b) * d.band / 100.0 : d.band;
    return band <= 0 ? a != b : std::fabs(a - b) > band;
}

bool IsNews(const Deadband& d, bool reported, bool samequality, bool good, const Value& last, const Value& now) {
    if (!reported || !samequality) return true;
    if (!good) return false;
    return !d.has || PastDeadband(d, last, now);
}

bool IntegrityTimer::Due() {
    if (periodus_ == 0) return false;
    const std::uint64_t now = clock_.Now();
    if (started_ && now - last_ < periodus_) return false;
    started_ = true;
    // Counted from now, so a late look brings one publish, not several.
    last_ = now;
    return true;
}

}  // namespace plcnorth
