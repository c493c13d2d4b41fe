// The status page's part for the tags serve scans on a line and their
// north: a JSON member of each line and a table for each line's card.
#ifndef PLCRTU_GATEWAY_PLANT_STATUS_H
#define PLCRTU_GATEWAY_PLANT_STATUS_H

#include <string>

#include <nlohmann/json.hpp>

#include "stats.h"

namespace plcgw {

// lines[].tags and lines[].north (null when the line's tags do not go north);
// nothing when serve scans no tags on the line.
void PlantJson(const LineSnapshot& l, nlohmann::ordered_json& line);
// The tags table of a line's card, with ids id-tags, id-tN-value, id-north.
std::string PlantHtml(const LineSnapshot& l, const std::string& id);

}  // namespace plcgw

#endif
