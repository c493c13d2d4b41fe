// poll --mqtt URL --sparkplug GROUP/EDGE_NODE, and each line of serve under
// [mqtt] sparkplug: the line as a Sparkplug B edge node (north/sparkplug.h)
// instead of the JSON north, on the same connection options.
#ifndef PLCRTU_TOOL_SPARKPLUG_SINK_H
#define PLCRTU_TOOL_SPARKPLUG_SINK_H

#include <cstdint>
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

// The field of a Sparkplug option (--sparkplug, --device-name,
// --primary-host), for a configuration's [mqtt]; null for another name.
std::string* SparkplugField(SparkplugText& t, const std::string& option);
// One option's value as the file gives it (--sparkplug the group alone, the
// edge node being the line): what is wrong, naming the option, or "".
std::string SparkplugValueError(const std::string& option, const std::string& value);
// The options of [mqtt] that are the JSON north's only, which Sparkplug,
// fixing its own topics and QoS, refuses.
bool JsonNorthOnly(const std::string& option);

// Checks the options (a UsageError names the bad one) and starts
// connecting; the broker need not be there yet.
// firstbdseq: the bdSeq of its first CONNECT (plcnorth::EdgeConfig).
std::unique_ptr<NorthSink> StartSparkplug(const NorthText& mqtt, const SparkplugText& t,
                                          const std::vector<plchost::Tag>& tags, std::uint64_t firstbdseq = 0);

// The north the options ask for: the edge node when any Sparkplug option is
// given (those without --sparkplug then say what they lack), else the JSON
// north.
std::unique_ptr<NorthSink> StartNorthOf(const NorthText& mqtt, const SparkplugText& t,
                                        const std::vector<plchost::Tag>& tags, std::uint64_t firstbdseq = 0);

}  // namespace plctool

#endif
