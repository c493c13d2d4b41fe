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

// The slot cells the host's callback fills, and the request table. They are
// process-wide, zero at load, and overwritten only by the host's callback
// (and entry 1 of the table by Dispatch).
extern unsigned char* sendbuf;
extern PlcRequest* request;
extern unsigned char* recvbuf;
extern unsigned char* blockbuf;
extern void* spare1;
extern void* spare2;
extern PlcRequest* reqtable[REQTABLE_ENTRIES];

// What one call works on, as the cells stood once the host's callback had
// returned. Dispatch reads the cells once and hands this to the handler; no
// handler reads a cell itself. A buffer the operation does not use may be null.
struct Bound {
    std::uint8_t* rec;          // the current request, through reqtable entry 1; never null
    std::uint8_t* send;         // frames of a build
    std::uint8_t* recv;         // the reply of a check
    const std::uint8_t* block;  // the input of a block write
};

}  // namespace plcrtu

#endif
