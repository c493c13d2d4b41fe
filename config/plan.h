// What a configuration will do, for check-config and the programs' start:
// the files it names checked (tag files loaded and compiled, the MQTT
// password file readable), and the plan as text a plant engineer reviews.
#ifndef PLCRTU_CONFIG_PLAN_H
#define PLCRTU_CONFIG_PLAN_H

#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

namespace plcconfig {

// Loads every tag file (compiling its plan) and looks at the files the MQTT
// north names. On error returns false naming the key of the configuration
// and what is wrong with the file.
bool CheckFiles(const Config& c, std::string& error);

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
