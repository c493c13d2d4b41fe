// The trace file: opened for writing, truncated, before the first frame, so
// that a file that cannot be written stops the command before it sends.
#include "trace_file.h"

#include <cerrno>
#include <cstring>

#include "host/data/textfile.h"

namespace plctool {

bool OpenTraceFile(const CommonOptions& o, Line& line, std::string& error) {
    if (o.tracefile.empty()) return true;
    line.tracefile.reset(OpenFile(o.tracefile, "w"));
    if (!line.tracefile) {
        error = "cannot write the trace file " + o.tracefile + ": " + std::strerror(errno);
        return false;
    }
    line.trace->SetJson(line.tracefile.get(), o.line.settings);
    return true;
}

}  // namespace plctool
