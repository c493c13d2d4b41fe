/*
 * Connects the benchmark to the driver: LoadDriver finds the entry point, and Bind passes the
 * pointers held in the shared binding to the driver's cells. Callers fill binding before each
 * call.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

Binding binding;

void PLCRTU_CDECL Bind(unsigned char** sendcell, PlcRequest** requestcell, unsigned char** recvcell,
                       unsigned char** blockcell, void**, void**, PlcRequest**) {
    *sendcell = binding.send;
    *requestcell = reinterpret_cast<PlcRequest*>(binding.request);
    *recvcell = binding.recv;
    *blockcell = binding.block;
}

namespace {

std::string DriverPath() {
    if (const char* env = std::getenv("PLCRTU_DRIVER")) return env;
    return plchost::ProgramDir() + "/libplcrtu.so";
}

}  // namespace

DllFunPtr LoadDriver() {
    // Loaded on the first call only; later calls return the same pointer, so changing
    // PLCRTU_DRIVER afterwards has no effect.
    static const DllFunPtr fn = [] {
        void* lib = nullptr;
        std::string error;
        const DllFunPtr f = plchost::LoadDllFun(DriverPath(), lib, error);
        if (!f) {
            std::fprintf(stderr, "plcrtu_bench: %s\n", error.c_str());
            std::exit(2);
        }
        return f;
    }();
    return fn;
}

}  // namespace bench
