// The shared state's rules of its own: which commands may stand where in a
// line joined by 'then', and no stray word after a command.
#include "context.h"

#include "report.h"

namespace plctool {

void ToolContext::SetAction(const std::string& name, std::function<int(ToolContext&)> run, bool takessteps) {
    if (segment > 0) throw UsageError{name + " after 'then': " + name + " cannot be chained"};
    if (segments > 1 && !takessteps) throw UsageError{name + " cannot be followed by 'then'"};
    action = std::move(run);
}

std::shared_ptr<std::vector<std::string>> CatchExtra(CLI::App& command) {
    auto extra = std::make_shared<std::vector<std::string>>();
    command.add_option("extra", *extra)->group("");
    return extra;
}

void RefuseExtra(const std::string& command, const std::vector<std::string>& extra) {
    if (!extra.empty()) throw UsageError{command + ": unexpected '" + Shown(extra[0]) + "'"};
}

}  // namespace plctool
