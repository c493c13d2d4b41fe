#include "host/field/probe.h"

#include <algorithm>
#include <cmath>

#include "host/line/serial_line.h"

namespace plchost {

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const double rank = std::ceil(p / 100 * static_cast<double>(sorted.size()));
    const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

void Summarise(ProbeStats& stats, const LineSettings& line, unsigned sendlen, unsigned recvlen) {
    std::vector<double> t = stats.times;
    std::sort(t.begin(), t.end());
    stats.min = t.empty() ? 0 : t.front();
    stats.max = t.empty() ? 0 : t.back();
    stats.p50 = Percentile(t, 50);
    stats.p99 = Percentile(t, 99);
    // The session's wait starts once the request is handed over: it covers
    // the request and the reply on the line and the station's own time,
    // given half as much again as the slowest answer seen.
    const double ms = static_cast<double>(LineMicros(line, sendlen + recvlen)) / 1000 + 1.5 * stats.max;
    stats.recommendedms = t.empty() ? 0 : std::max(10u, static_cast<unsigned>(std::ceil(ms)));
}

}  // namespace plchost
