// Access to host memory. The record and the buffers may sit at any address,
// so every multi-byte field goes through memcpy, never through a cast pointer.
#ifndef PLCRTU_SRC_BINDING_RECORD_H
#define PLCRTU_SRC_BINDING_RECORD_H

#include <cstdint>
#include <cstring>

#include "plcrtu/plcrtu.h"

namespace plcrtu {

// Record fields are in the machine's own byte order.
inline std::uint16_t GetU16(const std::uint8_t* p, unsigned off) {
    std::uint16_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
inline void PutU16(std::uint8_t* p, unsigned off, std::uint16_t v) { std::memcpy(p + off, &v, sizeof v); }
inline std::int32_t GetI32(const std::uint8_t* p, unsigned off) {
    std::int32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
inline void PutI32(std::uint8_t* p, unsigned off, std::int32_t v) { std::memcpy(p + off, &v, sizeof v); }
inline double GetF64(const std::uint8_t* p, unsigned off) {
    double v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// What one call works on, as the slot cells stood once the host's callback
// had returned. Dispatch reads the cells once and hands this to the handler;
// the cells themselves are private to the entry point. A buffer the
// operation does not use may be null. A handler copies rec into a local
// first: to the compiler, any store through a byte pointer may change the
// Bound, so each use of b.rec after one would read it again.
struct Bound {
    std::uint8_t* rec;          // the current request, through reqtable entry 1; never null
    std::uint8_t* send;         // frames of a build
    std::uint8_t* recv;         // the reply of a check
    const std::uint8_t* block;  // the input of a block write
};

}  // namespace plcrtu

#endif
