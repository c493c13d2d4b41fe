// The typed-value options the commands share: --type, --order, --scale and
// --offset on read, block-read, write, block-write, poll and decode.
#ifndef PLCRTU_TOOL_TYPED_H
#define PLCRTU_TOOL_TYPED_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/data/values.h"

namespace plctool {

struct TypeText {
    std::string type, order, scale, offset;
    bool Given() const { return !type.empty() || !order.empty() || !scale.empty() || !offset.empty(); }
};

// Adds --type, --order, --scale and --offset to a command.
void AddTypeOptions(CLI::App& command, TypeText& text);

// The format the options give; u16 when none is given. A str format's
// length is left 0 for the command to fill. Throws UsageError naming the
// option and what it takes.
plchost::ValueFormat ResolveType(const TypeText& text, const std::string& command);

}  // namespace plctool

#endif
