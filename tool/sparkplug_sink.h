// poll --mqtt URL --sparkplug GROUP/EDGE_NODE: the line as a Sparkplug B
// edge node (north/sparkplug.h) instead of the JSON north, on the same
// connection options.
#ifndef PLCRTU_TOOL_SPARKPLUG_SINK_H
#define PLCRTU_TOOL_SPARKPLUG_SINK_H

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/data/tags.h"
#include "north_sink.h"

namespace plctool {

struct SparkplugText {
    std::string target, devicename, primaryhost;
    bool Given() const { return !target.empty(); }
};

void AddSparkplugOptions(CLI::App& command, SparkplugText& t);

// Checks the options (a UsageError names the bad one) and starts
// connecting; the broker need not be there yet.
std::unique_ptr<NorthSink> StartSparkplug(const NorthText& mqtt, const SparkplugText& t,
                                          const std::vector<plchost::Tag>& tags);

}  // namespace plctool

#endif
