#include "trace.h"

#include "transport.h"

namespace plchost {

std::string Hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

Trace::Trace(std::FILE* out) : out_(out), start_(NowMicros()) {}

void Trace::Frame(const char* direction, const std::uint8_t* data, std::size_t n, const std::string& note) {
    if (!out_) return;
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
