// The configuration file as options: --config FILE read and checked once,
// the line it names filled in under what the command line gives, and the
// [mqtt] table as the options it stands for.
#ifndef PLCRTU_TOOL_CONFIG_OPTIONS_H
#define PLCRTU_TOOL_CONFIG_OPTIONS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "context.h"
#include "options.h"

namespace plctool {

// Loads and checks a configuration file as --config and check-config do:
// its syntax, the files it names, and the values of [mqtt] as poll checks
// its options. False with the FILE:LINE:COLUMN and key of the first fault.
bool CheckConfig(const std::string& path, plcconfig::Config& c, std::string& error);
// Reads --config (given in args, the first part of the command line), if
// any. A file that does not read or check is a UsageError with its
// FILE:LINE:COLUMN and key.
std::shared_ptr<const plcconfig::Config> ReadConfigOption(const std::vector<std::string>& args);
// The options the configuration gives for what the command line left out:
// picks the line (--line NAME, [poll] line for poll, or the file's only one)
// into ctx.line, whose description Resolve takes under the command line's,
// and fills the rest of it into text. With several lines and no --line,
// serve runs them all and a line option is refused.
void ApplyConfig(ToolContext& ctx, const std::string& command);
// What a line of the file gives beyond its description (the tries and the
// timeout, the simulator's stations, the first station) into what the
// command line left empty.
void FillLine(OptionText& t, const plcconfig::Line& line);
// The option arguments the [mqtt] table stands for, those of them that the
// command line did not give, for a command that has them.
// The line polled names {line} in the topics unless [mqtt] line_name does.
std::vector<std::string> MqttArgs(const plcconfig::Config& c, const CLI::App& command, const std::string& linename);
// An option's text from the file's number, when the command line left it empty.
void FillNumber(std::string& text, const std::optional<unsigned>& v);

}  // namespace plctool

#endif
