// --trace-file FILE: every frame sent and received written as JSON lines,
// the record that --replay and decode read back.
#ifndef PLCRTU_TOOL_TRACE_FILE_H
#define PLCRTU_TOOL_TRACE_FILE_H

#include <string>

#include "open_line.h"
#include "options.h"

namespace plctool {

// Opens the --trace-file, if any, and points the line's trace at it; false
// with the file's name and the system's reason when it cannot be written.
bool OpenTraceFile(const CommonOptions& o, Line& line, std::string& error);

}  // namespace plctool

#endif
