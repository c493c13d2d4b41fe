// The command families of the tool. Each adds its CLI11 subcommands to an
// application; main.cpp calls them all. See main.cpp for how to add one.
#ifndef PLCRTU_TOOL_COMMANDS_H
#define PLCRTU_TOOL_COMMANDS_H

#include "context.h"

namespace plctool {

// read, write, set, block-read, block-write: the steps that 'then' chains.
// Also added under frames, which shows their frames instead of running them.
void AddTransactCommands(CLI::App& app, ToolContext& ctx);
// frames COMMAND ARGS... [then COMMAND ARGS...]
void AddFramesCommand(CLI::App& app, ToolContext& ctx);
// decode HEX...
void AddDecodeCommand(CLI::App& app, ToolContext& ctx);
// poll ELEMENT [COUNT] | poll --tags FILE; and --tags on read and frames,
// so it comes after AddTransactCommands and AddFramesCommand.
void AddPollCommands(CLI::App& app, ToolContext& ctx);
// sim --pty [--link PATH] | sim --tcp HOST:PORT
void AddSimCommand(CLI::App& app, ToolContext& ctx);
// scan [--stations 1-247] [--bauds ...] [--parities N,E,O]
void AddScanCommand(CLI::App& app, ToolContext& ctx);
// probe ELEMENT [--count N]
void AddProbeCommand(CLI::App& app, ToolContext& ctx);
// ports
void AddPortsCommand(CLI::App& app, ToolContext& ctx);
// serve [--modbus-tcp HOST:PORT] [--rtu-tcp HOST:PORT] [--http HOST:PORT] ...
void AddServeCommand(CLI::App& app, ToolContext& ctx);
// check-config FILE
void AddCheckConfigCommand(CLI::App& app, ToolContext& ctx);

}  // namespace plctool

#endif
