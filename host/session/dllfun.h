// Loading the driver library at run time and finding its one export, as any
// host does: the one loader of the project's programs (the tool and the host
// library, the test host, the benchmark). It depends on nothing but the
// driver's header, so the driver's tests can compile it in without linking
// the host library they would otherwise be checking it with.
#ifndef PLCRTU_HOST_DLLFUN_H
#define PLCRTU_HOST_DLLFUN_H

#include <cstdint>
#include <string>

#include "plcrtu/plcrtu.h"

namespace plchost {

using DllFunPtr = std::int32_t(PLCRTU_CDECL*)(BindFun);

// The folder of the running program, without a trailing separator.
std::string ProgramDir();

// Loads the library at path and finds DllFun. On failure returns null and
// says why, naming the path; handle is then null too.
DllFunPtr LoadDllFun(const std::string& path, void*& handle, std::string& error);
void UnloadLibrary(void* handle);

}  // namespace plchost

#endif
