// Reading back a trace file (--trace-file): one JSON object a line, each a
// frame that went out or came in.
#ifndef PLCRTU_HOST_TRACEFILE_H
#define PLCRTU_HOST_TRACEFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/session/trace.h"

namespace plchost {

struct TraceRecord {
    double time = 0;  // seconds since the trace began
    bool sent = false;
    std::vector<std::uint8_t> bytes;
    double gap = -1;  // character times of silence before it; -1: not known
    Verdict verdict = Verdict::none;
    std::string note;
};

// The most a trace file may hold; a longer one is refused rather than read
// without bound.
constexpr std::size_t MAX_TRACE_RECORDS = 1000000;
constexpr std::size_t MAX_TRACE_BYTES = 256u << 20;  // a million records of a few hundred bytes

// Reads a whole trace file: a regular file, bounded in bytes and line length.
// On error returns false and names the file and line.
bool ReadTraceFile(const std::string& path, std::vector<TraceRecord>& records, std::string& error);

}  // namespace plchost

#endif
