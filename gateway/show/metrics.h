// /metrics: the gateway's snapshot in the Prometheus text exposition format
// (version 0.0.4), named as Prometheus names things: a plcrtu_ prefix,
// counters ending in _total, times in seconds, one series per line and
// station by the labels line and station, an error's kind as a label.
// The table of every metric is in docs/gateway.md.
#ifndef PLCRTU_GATEWAY_METRICS_H
#define PLCRTU_GATEWAY_METRICS_H

#include <string>

#include "stats.h"

namespace plcgw {

constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const Snapshot& s);

}  // namespace plcgw

#endif
