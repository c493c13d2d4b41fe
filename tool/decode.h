// `plcrtu decode`: explains one Modbus RTU request or reply frame.
#ifndef PLCRTU_HOST_DECODE_H
#define PLCRTU_HOST_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace plchost {

// Bytes from arguments such as "01 03", "0x01", "010300640A" or "01,03".
bool ParseHexBytes(const std::vector<std::string>& args, std::size_t from, std::vector<std::uint8_t>& out,
                   std::string& error);

std::string DecodeText(const std::vector<std::uint8_t>& frame);
std::string DecodeJson(const std::vector<std::uint8_t>& frame);

}  // namespace plchost

#endif
