// The baseline the driver's bitwise CRC is measured against: the usual
// table-driven CRC-16/MODBUS, one lookup per byte. It lives in the benchmark
// only; the driver stays without a table.
#ifndef PLCRTU_BENCH_TABLECRC_H
#define PLCRTU_BENCH_TABLECRC_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace bench {

constexpr std::uint16_t POLY_REFLECTED = 0xA001;  // 0x8005, bit-reversed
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

}  // namespace bench

#endif
