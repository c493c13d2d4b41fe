/*
 * Converts bytes to line time, rounded down: 8 bytes at 9600 baud, 10 bits each, take 8333 us.
 */
#include "host/line/serial_line.h"

namespace plchost {

std::uint64_t LineMicros(const LineSettings& line, std::size_t bytes) {
    return static_cast<std::uint64_t>(bytes) * line.CharBits() * 1000000ull / line.baud;
}

}  // namespace plchost
