/*
 * Writes frames and notes as text lines to one FILE, flushing after each so that finished lines
 * survive a crash; with a null FILE both calls do nothing.
 */
#include "trace.h"

#include "modbus.h"
#include "transport.h"

namespace plchost {

Trace::Trace(std::FILE* out) : out_(out), start_(NowMicros()) {}

void Trace::Frame(const char* direction, const std::uint8_t* data, std::size_t n, const std::string& note) {
    if (!out_) return;
    // The stamp is the time of this call, not of the frame's first byte.
    const double t = static_cast<double>(NowMicros() - start_) / 1e6;
    std::fprintf(out_, "[%10.6f] %s %3zu bytes  %s%s%s\n", t, direction, n, Hex(data, n).c_str(),
                 note.empty() ? "" : "  ", note.c_str());
    std::fflush(out_);
}

void Trace::Note(const std::string& text) {
    if (!out_) return;
    const double t = static_cast<double>(NowMicros() - start_) / 1e6;
    std::fprintf(out_, "[%10.6f]    %s\n", t, text.c_str());
    std::fflush(out_);
}

}  // namespace plchost
