// A step of read, write, set, block-read or block-write from its words as
// typed, checked and ready to build.
#ifndef PLCRTU_TOOL_PARSE_STEP_H
#define PLCRTU_TOOL_PARSE_STEP_H

#include <string>
#include <vector>

#include "steps.h"
#include "typed.h"

namespace plctool {

// a: the command's name and its arguments as typed; from: --from FILE of a
// block-write; type: --type and friends. Throws UsageError naming the
// argument and what it takes. A step whose elements wrap into another area
// is returned with Step::wraps set, for the caller to refuse or show.
Step ParseStep(const std::vector<std::string>& a, Operation op, const std::string& from, const TypeText& type);

}  // namespace plctool

#endif
