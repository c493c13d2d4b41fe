/*
 * Finds the running program's folder and opens a shared library at run time, through the Windows
 * loader or dlopen. A successful load gives the caller both the function and the handle that keeps
 * it callable; the caller later returns that handle to UnloadLibrary. No state is kept here
 * between calls.
 */
#include "host/session/dllfun.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace plchost {

std::string ProgramDir() {
#if defined(_WIN32)
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string path(exe, n);
    const std::size_t slash = path.find_last_of("\\/");
#else
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminating zero, so n gives the length. If it fails, "./x" makes the
    // folder come out as ".".
    const std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x");
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

DllFunPtr LoadDllFun(const std::string& path, void*& handle, std::string& error) {
    DllFunPtr fn = nullptr;
#if defined(_WIN32)
    // A path from the command line is UTF-8; the default one, from
    // GetModuleFileNameA, is in the ANSI code page.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    // n counts the terminating zero; it is 0 when path is not valid UTF-8, which selects
    // LoadLibraryA below.
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], n);
    HMODULE lib = n > 0 ? LoadLibraryW(wide.c_str()) : LoadLibraryA(path.c_str());
    if (!lib) {
        handle = nullptr;
        error = "cannot load the driver " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    handle = lib;
    fn = reinterpret_cast<DllFunPtr>(reinterpret_cast<void*>(GetProcAddress(lib, "DllFun")));
#else
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = "cannot load the driver " + path + ": " + dlerror();
        return nullptr;
    }
    fn = reinterpret_cast<DllFunPtr>(dlsym(handle, "DllFun"));
#endif
    if (!fn) {
        UnloadLibrary(handle);
        handle = nullptr;
        error = "the driver " + path + " exports no DllFun";
    }
    return fn;
}

void UnloadLibrary(void* handle) {
    // Null is accepted so that a Driver can unload before its first load.
    if (!handle) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

}  // namespace plchost
