// What the commands share while the command line is parsed and run: the
// options as typed and checked, the steps that 'then' chains, the
// configuration file, and the action a command that runs alone sets. The
// pieces live in their own headers, included here for every command:
// options.h (the shared options), steps.h, parse_values.h, open_line.h.
#ifndef PLCRTU_TOOL_CONTEXT_H
#define PLCRTU_TOOL_CONTEXT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "open_line.h"
#include "options.h"
#include "parse_values.h"
#include "steps.h"

namespace plctool {

// The state the commands share while the line is parsed and run. A command
// registers its CLI11 subcommand and, once the line is parsed, either adds
// steps (those that 'then' chains) or sets the action that runs it alone.
struct ToolContext {
    OptionText text;
    CommonOptions options;  // valid once Resolve has run
    std::vector<Step> steps;
    // --config FILE, once read; line is the line of it this run uses (none
    // when serve runs every line of the file).
    std::shared_ptr<const plcconfig::Config> config;
    const plcconfig::Line* line = nullptr;
    // Which part of the line is being parsed: 0 before the first 'then'.
    std::size_t segment = 0;
    std::size_t segments = 1;

    // Runs after the line is parsed, for each subcommand that was given.
    struct Finisher {
        CLI::App* command;
        std::function<void()> finish;
    };
    std::vector<Finisher> finishers;
    void OnParsed(CLI::App* command, std::function<void()> finish) {
        finishers.push_back({command, std::move(finish)});
    }

    // A command that runs alone (decode, sim, ...) sets the action; with
    // none set, the steps run on the line. 'then' may follow only commands
    // that chain, so an action set after the first part is refused.
    std::function<int(ToolContext&)> action;
    std::function<int(ToolContext&)> runsteps;
    void SetAction(const std::string& name, std::function<int(ToolContext&)> run, bool takessteps = false);
};

// The words left over on a command that takes none of them, so that a
// stray one is named rather than ignored: CatchExtra adds them to the
// command, RefuseExtra throws UsageError naming the first before it runs.
std::shared_ptr<std::vector<std::string>> CatchExtra(CLI::App& command);
void RefuseExtra(const std::string& command, const std::vector<std::string>& extra);

}  // namespace plctool

#endif
