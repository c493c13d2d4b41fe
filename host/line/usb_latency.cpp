/*
 * Reads a USB serial adapter's latency timer from sysfs and turns a slow one into advice for the
 * user. LatencyAdvice relies on LatencyTimerMs, which tries the device's own base name first and
 * then, except on Windows, the name its path resolves to. Nothing is cached, so a changed timer
 * shows at the next call.
 */
#include "host/line/usb_latency.h"

#include <cstdlib>
#include <fstream>

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>
#endif

namespace plchost {

std::string SysfsRoot() {
    const char* env = std::getenv("PLCRTU_SYSFS_ROOT");
    return env && *env ? env : "/sys";
}

namespace {

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ReadLatency(const std::string& sysroot, const std::string& name) {
    if (name.empty()) return -1;
    std::ifstream in(sysroot + "/bus/usb-serial/devices/" + name + "/latency_timer");
    int ms = -1;
    // Text that is no number would leave 0 in ms, so a failed read returns -1 explicitly.
    if (!(in >> ms)) return -1;
    return ms;
}

}  // namespace

int LatencyTimerMs(const std::string& device, const std::string& sysroot) {
    int ms = ReadLatency(sysroot, BaseName(device));
#if !defined(_WIN32)
    if (ms < 0) {
        char real[PATH_MAX];
        if (realpath(device.c_str(), real)) ms = ReadLatency(sysroot, BaseName(real));
    }
#endif
    return ms;
}

std::string LatencyAdvice(const std::string& device, const std::string& sysroot) {
    const int ms = LatencyTimerMs(device, sysroot);
    // Covers -1 for no answer as well as 0 and 1.
    if (ms <= 1) return "";
    std::string name = BaseName(device);
#if !defined(_WIN32)
    // LatencyTimerMs does not tell which name matched, so the lookup is repeated to put the right
    // one into the command's path.
    if (ReadLatency(sysroot, name) < 0) {
        char real[PATH_MAX];
        if (realpath(device.c_str(), real)) name = BaseName(real);
    }
#endif
    return device + ": the USB adapter's latency timer is " + std::to_string(ms) +
           " ms, so it holds received bytes up to " + std::to_string(ms) +
           " ms before handing them over, and every reply looks that much slower; set it to 1 ms with\n"
           "  echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name + "/latency_timer\n"
           "  (or setserial " + device + " low_latency; a udev rule makes it stick)";
}

}  // namespace plchost
