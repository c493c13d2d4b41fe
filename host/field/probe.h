// Measuring one station: the spread of its answer times and the timeout it
// wants at this line setting.
#ifndef PLCRTU_HOST_FIELD_PROBE_H
#define PLCRTU_HOST_FIELD_PROBE_H

#include <vector>

#include "host/line/transport.h"
#include "host/session/session.h"

namespace plchost {

struct ProbeStats {
    unsigned reads = 0, ok = 0;
    std::vector<double> times;  // ms, of the reads that were answered
    double min = 0, p50 = 0, p99 = 0, max = 0;
    SessionCounters counters;
    unsigned recommendedms = 0;  // the --timeout this station wants at this line setting
};

// Percentile by nearest rank of sorted values.
double Percentile(const std::vector<double>& sorted, double p);
// Fills min, p50, p99, max and the recommended timeout from times, for
// frames of sendlen and recvlen bytes.
void Summarise(ProbeStats& stats, const LineSettings& line, unsigned sendlen, unsigned recvlen);

}  // namespace plchost

#endif
