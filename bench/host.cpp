#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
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
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string self = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x");
    return self.substr(0, self.rfind('/')) + "/libplcrtu.so";
}

}  // namespace

DllFunPtr LoadDriver() {
    static const DllFunPtr fn = [] {
        const std::string path = DriverPath();
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "plcrtu_bench: cannot load the driver %s: %s\n", path.c_str(), dlerror());
            std::exit(2);
        }
        auto f = reinterpret_cast<DllFunPtr>(dlsym(lib, "DllFun"));
        if (!f) {
            std::fprintf(stderr, "plcrtu_bench: %s exports no DllFun\n", path.c_str());
            std::exit(2);
        }
        return f;
    }();
    return fn;
}

}  // namespace bench
