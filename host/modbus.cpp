/*
 * Computes and checks the CRC that ends a Modbus frame, and formats codes and bytes as text for
 * reports. AppendCrc and CrcOk share Crc16 and must agree on the byte order, or frames built here
 * would fail the check here.
 */
#include "host/modbus.h"

#include <cstdio>

namespace plchost {
namespace modbus {

std::uint16_t Crc16(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        // The byte enters at the low end; the inner loop shifts it out bit by bit, folding in the
        // polynomial whenever a 1 drops out.
        crc = static_cast<std::uint16_t>(crc ^ data[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
    // Taken before the pushes, which lengthen the frame it covers; a CRC of 0x1234 is appended as
    // 34 12.
    const std::uint16_t c = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(c));
    frame.push_back(static_cast<std::uint8_t>(c >> 8));
}

bool CrcOk(const std::uint8_t* frame, std::size_t n) {
    // Below 2 bytes n - 2 would wrap around, and exactly 2 would leave no data under the CRC.
    if (n < 3) return false;
    const std::uint16_t c = Crc16(frame, n - 2);
    return frame[n - 2] == static_cast<std::uint8_t>(c) && frame[n - 1] == static_cast<std::uint8_t>(c >> 8);
}

std::string ExceptionText(std::uint8_t code) {
    const char* name = "unknown exception code";
    switch (code) {
    case EX_ILLEGAL_FUNCTION: name = "illegal function"; break;
    case EX_ILLEGAL_ADDRESS: name = "illegal data address"; break;
    case EX_ILLEGAL_VALUE: name = "illegal data value"; break;
    case EX_DEVICE_FAILURE: name = "server device failure"; break;
    case EX_ACKNOWLEDGE: name = "acknowledge"; break;
    case EX_DEVICE_BUSY: name = "server device busy"; break;
    case EX_GATEWAY_PATH: name = "gateway path unavailable"; break;
    case EX_GATEWAY_TARGET: name = "gateway target device failed to respond"; break;
    default: break;
    }
    return "exception " + Hex2(code) + " (" + name + ")";
}

}  // namespace modbus

std::string Hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::string Hex2(unsigned v) {
    char b[8];
    // Only the low byte is shown: 0x1FF gives FF.
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
    return b;
}

}  // namespace plchost
