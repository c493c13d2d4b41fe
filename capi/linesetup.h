// A line in one string, as the C interface opens it: "sim?stations=1,2",
// "serial:/dev/ttyUSB0?baud=9600&parity=E", "rtu-tcp:127.0.0.1:5020",
// "modbus-tcp:10.0.0.5:502". The bindings hand the string through as the
// user wrote it, so every message names the part that is wrong.
#ifndef PLCRTU_HOST_CAPI_LINESETUP_H
#define PLCRTU_HOST_CAPI_LINESETUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/line/line_description.h"
#include "sim/sim.h"

namespace plchost {

// A line description and what the simulator needs beyond it.
struct LineSetup : LineDescription {
    std::vector<std::uint8_t> stations{1};  // sim
    plcsim::Faults faults;                  // sim
    std::uint64_t seed = 1;                 // sim
};

// False with a message naming the text and the part of it that is wrong.
bool ParseLineSetup(const std::string& text, LineSetup& setup, std::string& error);

}  // namespace plchost

#endif
