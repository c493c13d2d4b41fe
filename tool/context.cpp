// The shared state's one rule of its own: which commands may stand where
// in a line joined by 'then'.
#include "context.h"

#include "report.h"

namespace plctool {

void ToolContext::SetAction(const std::string& name, std::function<int(ToolContext&)> run, bool takessteps) {
    if (segment > 0) throw UsageError{name + " after 'then': " + name + " cannot be chained"};
    if (segments > 1 && !takessteps) throw UsageError{name + " cannot be followed by 'then'"};
    action = std::move(run);
}

}  // namespace plctool
