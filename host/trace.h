// The --trace log: every frame on the wire with the time since start and its
// direction, "->" for sent and "<-" for received.
#ifndef PLCRTU_HOST_TRACE_H
#define PLCRTU_HOST_TRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "modbus.h"

namespace plchost {

class Trace {
public:
    explicit Trace(std::FILE* out = nullptr);
    bool On() const { return out_ != nullptr; }
    void Frame(const char* direction, const std::uint8_t* data, std::size_t n, const std::string& note = "");
    void Note(const std::string& text);

private:
    std::FILE* out_;
    std::uint64_t start_;
};

}  // namespace plchost

#endif
