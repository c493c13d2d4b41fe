// CRC-16/MODBUS by a 256-entry table, one lookup per byte: the reference that
// the tests, the fuzz target and the benchmark compare the driver with. It is
// written apart from the driver, which computes the CRC without a table, so a
// fault in either shows as a difference.
#ifndef PLCRTU_TESTS_SUPPORT_TABLECRC_H
#define PLCRTU_TESTS_SUPPORT_TABLECRC_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace oracle {

constexpr std::uint16_t POLY_REFLECTED = 0xA001;   // 0x8005, bit-reversed
constexpr std::uint16_t CRC_INIT = 0xFFFF;
constexpr std::uint16_t CRC_CHECK_VALUE = 0x4B37;  // published check value over "123456789"

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ POLY_REFLECTED : c >> 1;
        t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
}
inline constexpr std::array<std::uint16_t, 256> crctable = MakeCrcTable();

inline std::uint16_t TableCrc(const std::uint8_t* data, std::size_t length) {
    unsigned crc = CRC_INIT;
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crctable[(crc ^ data[i]) & 0xFFu];
    return static_cast<std::uint16_t>(crc);
}

static_assert(crctable[1] == 0xC0C1 && crctable[255] == 0x4040, "the table of the reflected polynomial 0xA001");

}  // namespace oracle

#endif
