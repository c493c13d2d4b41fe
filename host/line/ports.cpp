/*
 * Builds the port list from names alone, without opening a port: Windows reads them from a
 * registry key, other systems from directories under the two roots. Directory and registry order
 * mean nothing, so the results are sorted, with the number at the end of a name counting as a
 * number. A source that cannot be opened adds nothing and is not reported as an error. On POSIX
 * the by-id links come first, so an adapter can appear twice, once under its link and again under
 * its tty name.
 */
#include "host/line/ports.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plchost {

namespace {

// The number at the end of a name, for ordering ttyUSB2 before ttyUSB10.
long Trailing(const std::string& name) {
    std::size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    // COM12 gives 12 and a name without final digits gives -1, which sorts before every real
    // number. Too many digits make strtol stop at LONG_MAX, and ByNumber then settles the tie by
    // name.
    return i == name.size() ? -1 : std::strtol(name.c_str() + i, nullptr, 10);
}

bool ByNumber(const PortInfo& a, const PortInfo& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    const long x = Trailing(a.name), y = Trailing(b.name);
    // ttyS1 and ttyS01 both count as 1; comparing the names keeps the order definite.
    return x != y ? x < y : a.name < b.name;
}

}  // namespace

#if defined(_WIN32)

std::vector<PortInfo> ListPorts(const std::string&, const std::string&) {
    std::vector<PortInfo> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    // Each value: the kernel's device name, and the COM name as its data.
    for (DWORD i = 0; i < 1024; ++i) {
        char value[256];
        BYTE data[256];
        // RegEnumValueA overwrites both lengths, so they are set afresh on every pass. One byte of
        // data is held back because a registry string may lack its terminator, which is added
        // below.
        DWORD valuelen = sizeof value, datalen = sizeof data - 1, type = 0;
        const LONG r = RegEnumValueA(key, i, value, &valuelen, nullptr, &type, data, &datalen);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // A value too long for its buffer is skipped like one of another type. The bound on i ends
        // the loop even if every index fails.
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        data[datalen] = 0;
        std::string com(reinterpret_cast<const char*>(data));
        while (!com.empty() && com.back() == '\0') com.pop_back();
        ports.push_back({com, value, "COM"});
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), ByNumber);
    return ports;
}

#else

namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// A string shorter than prefix compares unequal, and position 0 is valid even in an empty one.
bool Starts(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// ttyS0 to ttyS31 exist whether or not a UART is behind them; the kernel
// says "type 0" for the empty ones.
bool HasUart(const std::string& sysroot, const std::string& name) {
    std::ifstream in(sysroot + "/class/tty/" + name + "/type");
    int type = 0;
    // A missing or unreadable type file fails the extraction and counts as no UART.
    return in >> type && type != 0;
}

}  // namespace

std::vector<PortInfo> ListPorts(const std::string& devroot, const std::string& sysroot) {
    std::vector<PortInfo> ports;
    const std::string byid = devroot + "/serial/by-id";
    for (const std::string& n : Entries(byid)) {
        const std::string path = byid + "/" + n;
        char real[PATH_MAX];
        std::string target;
        if (realpath(path.c_str(), real)) target = real;
        else {
            // A dangling link still names the device it meant.
            char link[PATH_MAX];
            // readlink adds no terminator, so the length it returns bounds the string. The text
            // stays as the link has it, perhaps relative, such as ../../ttyUSB0, where realpath
            // would give a full path.
            const ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
            if (len > 0) target = std::string(link, static_cast<std::size_t>(len));
        }
        ports.push_back({path, target, "by-id"});
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
    std::vector<PortInfo> ttys;
    for (const std::string& n : Entries(devroot)) {
        std::string kind;
        if (Starts(n, "ttyUSB")) kind = "ttyUSB";
        else if (Starts(n, "ttyACM")) kind = "ttyACM";
        else if (Starts(n, "ttyS") && HasUart(sysroot, n)) kind = "ttyS";
        // A bare ttyUSB, with no number, is left out.
        if (kind.empty() || Trailing(n) < 0) continue;
        ttys.push_back({devroot + "/" + n, "", kind});
    }
    // ttyS first, the built-in ports, then the adapters.
    std::sort(ttys.begin(), ttys.end(), [](const PortInfo& a, const PortInfo& b) {
        // The ranks are needed because ByNumber compares kinds as text, which would put ttyACM
        // before ttyS.
        const int ra = a.kind == "ttyS" ? 0 : a.kind == "ttyUSB" ? 1 : 2;
        const int rb = b.kind == "ttyS" ? 0 : b.kind == "ttyUSB" ? 1 : 2;
        return ra != rb ? ra < rb : ByNumber(a, b);
    });
    ports.insert(ports.end(), ttys.begin(), ttys.end());
    return ports;
}

#endif

}  // namespace plchost
