// What a configuration will do, for check-config and the programs' start:
// the files it names checked (tag files loaded and compiled, the MQTT
// password file readable), and the plan as text a plant engineer reviews.
#ifndef PLCRTU_CONFIG_PLAN_H
#define PLCRTU_CONFIG_PLAN_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "host/data/tags.h"

namespace plcconfig {

// Loads every tag file (compiling its plan) and looks at the files the MQTT
// north names. On error returns false naming the key of the configuration
// and what is wrong with the file.
bool CheckFiles(const Config& c, std::string& error);

// serve's scans of a line's tags, as serve sends them: compiled as poll
// compiles them, but every request one Modbus read (no block reads, at most
// 125 registers or 2000 bits), in the scan classes of the tag file. The
// line's interval_ms, else [poll]'s, is the pace; intervalms gets the
// shortest class's. False naming the tags key when a request has no Modbus
// form, or [poll] max_request is wrong.
bool ScanPlan(const Config& c, const Line& l, const std::vector<plchost::Tag>& tags, std::vector<plchost::Request>& plan,
              unsigned& intervalms, std::string& error);

// The plan: each line with its transport, settings and stations, each
// listener with its guards and where its units go, the status page, the
// poller and the MQTT north. The defaults a key left out takes are shown
// as such. A password is never shown.
std::string PlanText(const Config& c);
// The same plan for programs: every value as it will be used by serve, the
// defaults filled in; a reply timeout from the baud rate is null.
nlohmann::ordered_json PlanJson(const Config& c);

}  // namespace plcconfig

#endif
