// What a USB serial adapter's latency timer does to the replies.
#ifndef PLCRTU_HOST_LINE_USB_LATENCY_H
#define PLCRTU_HOST_LINE_USB_LATENCY_H

#include <string>

namespace plchost {

// The folder sysfs is mounted on: $PLCRTU_SYSFS_ROOT, or /sys.
std::string SysfsRoot();
// The latency timer of a USB serial adapter in ms, -1 when the device is not
// one (or the system does not say). Looks the device up by its own name and
// by the name of the device it links to (/dev/serial/by-id/...).
int LatencyTimerMs(const std::string& device, const std::string& sysroot);
// What to say about it: empty when the timer is 1 ms or the device is no USB adapter.
std::string LatencyAdvice(const std::string& device, const std::string& sysroot);

}  // namespace plchost

#endif
