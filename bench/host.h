// The benchmark's host: it loads the built library at run time and calls
// DllFun through a binding callback, as a real host does, so every figure
// includes the export, the callback and the routing.
#ifndef PLCRTU_BENCH_HOST_H
#define PLCRTU_BENCH_HOST_H

#include <cstdint>

#include "host/session/dllfun.h"
#include "plcrtu/plcrtu.h"

namespace bench {

using plchost::DllFunPtr;

// DllFun of the library named by PLCRTU_DRIVER, else of libplcrtu.so beside
// this program. Exits with a message naming the path when that fails.
DllFunPtr LoadDriver();

// What the callback writes into the driver's cells on the next call.
struct Binding {
    std::uint8_t* send = nullptr;
    std::uint8_t* request = nullptr;
    std::uint8_t* recv = nullptr;
    std::uint8_t* block = nullptr;
};
extern Binding binding;

void PLCRTU_CDECL Bind(unsigned char** sendcell, PlcRequest** requestcell, unsigned char** recvcell,
                       unsigned char** blockcell, void** spare1, void** spare2, PlcRequest** reqtable);

}  // namespace bench

#endif
