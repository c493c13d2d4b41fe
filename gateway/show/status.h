// The status page: the same numbers as HTML for people and as JSON for
// programs (schema in docs/gateway.md).
#ifndef PLCRTU_GATEWAY_STATUS_H
#define PLCRTU_GATEWAY_STATUS_H

#include <string>

#include "stats.h"

namespace plcgw {

std::string StatusJson(const Snapshot& s);
// charts: an HTML fragment (History::Charts) shown under the lines, or none.
std::string StatusHtml(const Snapshot& s, const std::string& charts = "");

}  // namespace plcgw

#endif
