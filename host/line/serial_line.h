// The direction control of a serial port: the port's own RS-485 mode, or RTS
// raised and dropped by hand around each frame. Used by the serial transports.
#ifndef PLCRTU_HOST_SERIAL_LINE_H
#define PLCRTU_HOST_SERIAL_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/line/transport.h"

namespace plchost {

#if !defined(_WIN32)
// Puts the port into RS-485 mode. False when the port refuses; why then says
// what it said and what that means for the line.
bool SetRs485(int fd, const std::string& device, const SerialOptions& options, std::string& why);
// Whether the port's RTS line can be driven; why says what it said if not.
bool CanDriveRts(int fd, const std::string& device, std::string& why);
// Raises or drops RTS; false with the port's reason when it refuses.
bool SetRts(int fd, bool on, std::string& why);
// Bytes written and not yet on the line; false when the port cannot tell.
bool OutputQueued(int fd, std::size_t& queued);
#endif

// The time the bytes take on the line, in microseconds.
std::uint64_t LineMicros(const LineSettings& line, std::size_t bytes);

}  // namespace plchost

#endif
