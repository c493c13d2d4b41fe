#include "frames/frames.h"

namespace plcrtu {

std::uint16_t Crc16(const std::uint8_t* data, std::uint16_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint16_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The polynomial is applied through a mask rather than a branch, so
            // the time taken does not depend on the data.
            const std::uint16_t mask = static_cast<std::uint16_t>(-(crc & 1u));
            crc = static_cast<std::uint16_t>((crc >> 1) ^ (0xA001u & mask));
        }
    }
    return crc;
}

}  // namespace plcrtu
