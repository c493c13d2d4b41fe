// The fastest usual table CRC-16/MODBUS, as the limit the driver's table-free
// Crc16 is measured against: slice-by-8, eight tables of 256 entries (4 KiB),
// eight lookups for eight bytes whose results are independent of each other.
// It lives in the benchmark only.
#ifndef PLCRTU_BENCH_SLICE8_H
#define PLCRTU_BENCH_SLICE8_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

using Slices = std::array<std::array<std::uint16_t, 256>, 8>;

// Slice k: the register after byte i followed by k zero bytes.
constexpr Slices MakeSlices() {
    Slices t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
        t[0][i] = static_cast<std::uint16_t>(c);
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
    return t;
}
inline constexpr Slices slices = MakeSlices();

inline std::uint16_t SliceBy8Crc(const std::uint8_t* data, std::size_t length) {
    unsigned crc = 0xFFFF;
    for (; length >= 8; data += 8, length -= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, data, 4);  // little-endian: the first byte lowest
        std::memcpy(&hi, data + 4, 4);
        lo ^= crc;
        crc = slices[7][lo & 0xFFu] ^ slices[6][(lo >> 8) & 0xFFu] ^ slices[5][(lo >> 16) & 0xFFu] ^
              slices[4][lo >> 24] ^ slices[3][hi & 0xFFu] ^ slices[2][(hi >> 8) & 0xFFu] ^
              slices[1][(hi >> 16) & 0xFFu] ^ slices[0][hi >> 24];
    }
    for (; length > 0; ++data, --length) crc = (crc >> 8) ^ slices[0][(crc ^ *data) & 0xFFu];
    return static_cast<std::uint16_t>(crc);
}

}  // namespace bench

#endif
