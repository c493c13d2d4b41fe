// The status page: the same numbers as HTML for people and as JSON for
// programs (schema in docs/gateway.md).
#ifndef PLCRTU_GATEWAY_STATUS_H
#define PLCRTU_GATEWAY_STATUS_H

#include <string>

#include "stats.h"

namespace plcgw {

std::string StatusJson(const Snapshot& s);
std::string StatusHtml(const Snapshot& s);

}  // namespace plcgw

#endif
