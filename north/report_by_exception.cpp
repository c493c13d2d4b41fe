#include "north/report_by_exception.h"

#include <chrono>
#include <cmath>

namespace plcnorth {

using plchost::Value;

std::int64_t SystemUnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
    const double band = d.percent ? std::fabs(b) * d.band / 100.0 : d.band;
    return band <= 0 ? a != b : std::fabs(a - b) > band;
}

bool IsNews(const Deadband& d, bool reported, bool samequality, bool good, const Value& last, const Value& now) {
    if (!reported || !samequality) return true;
    if (!good) return false;
    return !d.has || PastDeadband(d, last, now);
}

bool IntegrityTimer::Due() {
    if (periodms_ == 0) return false;
    const std::int64_t now = clock_();
    // A wall clock set back starts the period again, rather than holding
    // every integrity publish until it has caught up.
    if (started_ && now < last_) last_ = now;
    if (started_ && now - last_ < static_cast<std::int64_t>(periodms_)) return false;
    started_ = true;
    last_ = now;
    return true;
}

}  // namespace plcnorth
