// What a line's speed and framing may be, checked in one place: the config
// file, the tool's options and the C interface's line string each read their
// own syntax, and hand the values here, so that the same value is refused by
// all three with the same reason, and the transports set only a rate that
// passed. Each caller puts its own position in front of the reason (the
// file's line and column, the option's name, the part of the line string).
#ifndef PLCRTU_HOST_LINE_DESCRIPTION_H
#define PLCRTU_HOST_LINE_DESCRIPTION_H

#include <cstddef>
#include <string>

namespace plchost {

// The rates the serial transports can set on both targets: each has a
// termios speed constant on Linux, and a Windows port takes the number.
constexpr unsigned BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr std::size_t BAUD_RATE_COUNT = sizeof BAUD_RATES / sizeof BAUD_RATES[0];

// Stop bits a character may have, and the longest RTS delay around a send,
// in microseconds: limits the callers give their own number readers.
constexpr unsigned STOP_BITS_MIN = 1, STOP_BITS_MAX = 2;
constexpr unsigned RTS_DELAY_MAX_US = 1000000;

// "1200 2400 ... 921600", for a message.
std::string BaudList();

// Each check is true for a value a line may have; false with why (no
// position, no value: "expected one of 1200 2400 ...") otherwise.
bool CheckBaud(unsigned long long baud, std::string& why);
bool CheckParity(const std::string& parity, std::string& why);

}  // namespace plchost

#endif
