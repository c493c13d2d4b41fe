// The serial ports of this machine, as `plcrtu ports` lists them.
#ifndef PLCRTU_HOST_PORTS_H
#define PLCRTU_HOST_PORTS_H

#include <string>
#include <vector>

namespace plchost {

struct PortInfo {
    std::string name;    // what --serial takes: /dev/ttyUSB0, /dev/serial/by-id/..., COM12
    std::string target;  // the device a by-id name links to; on Windows the kernel's device name
    std::string kind;    // by-id, ttyS, ttyUSB, ttyACM, COM
};

// Linux: the names in devroot/serial/by-id with their targets, then ttyS
// ports that have a UART (as sysroot/class/tty tells), ttyUSB and ttyACM.
// Windows: the COM ports the registry lists (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM);
// devroot and sysroot are not used there.
std::vector<PortInfo> ListPorts(const std::string& devroot, const std::string& sysroot);

}  // namespace plchost

#endif
