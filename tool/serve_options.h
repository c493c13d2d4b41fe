// serve's own options, as typed and as checked into what the gateway runs:
// the lines with their options and the listeners with their guards.
#ifndef PLCRTU_TOOL_SERVE_OPTIONS_H
#define PLCRTU_TOOL_SERVE_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "context.h"
#include "gateway/gateway.h"
#include "options.h"

namespace plctool {

// serve's options as typed; checked by ResolveServe once the line is parsed.
struct ServeText {
    std::string modbus, rtu, http, allow;
    std::string maxclients, outstanding, queue, idle, offlineafter, backoff, broadcastwait, deadline, cachems;
    std::string stationtimeout, stationretries;
    bool readonly = false;
};

// One line to serve: its options as the command line resolves them, the
// gateway's line options, and where the clients reach it.
struct ServedLine {
    std::string name;
    CommonOptions options;
    plcgw::LineConfig config;
};

// What serve runs: the gateway's options with the lines in it still to be
// given their openers.
struct ServePlan {
    plcgw::GatewayOptions gateway;
    std::vector<ServedLine> lines;
};

// Adds serve's own options to its command.
void AddServeOptions(CLI::App& command, ServeText& t);
// The lines and listeners serve runs, from the command line and the
// configuration file under it; throws UsageError naming the option or key.
ServePlan ResolveServe(const ToolContext& ctx, ServeText t);
// A line as the serve banner names it: its device and settings, or its address.
std::string LineName(const CommonOptions& o);

}  // namespace plctool

#endif
