#include "frames/frames.h"

namespace plcrtu {

namespace {

constexpr std::uint32_t CRC_INIT = 0xFFFF;
constexpr std::uint32_t POLY_REFLECTED = 0xA001;  // 0x8005 with its bits reversed

// One shift step: shift right by one and XOR in the polynomial when the bit
// shifted out, here bit `bit` of `decides`, is 1. A mask rather than a branch,
// so the time taken does not depend on the data.
inline std::uint32_t ShiftStep(std::uint32_t crc, std::uint32_t decides, unsigned bit) {
    const std::uint32_t mask = 0u - ((decides >> bit) & 1u);
    return (crc >> 1) ^ (POLY_REFLECTED & mask);
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::uint16_t length) {
    std::uint32_t crc = CRC_INIT;
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t start = crc ^ data[i];
        // The bits the eight steps shift out are known before they run: of the
        // register's low eight bits the polynomial has only bit 0, which the
        // next step shifts out again, so the bit step k shifts out is the XOR
        // of bits 0 to k of `start`. Three shift-and-XOR rounds give them
        // (bits 0-1 after the first, 0-3 after the second, all eight after the
        // third). Each step then waits only for the step before it, not for
        // its own test as well, which roughly halves a byte's latency.
        const std::uint32_t upto1 = start ^ (start << 1);
        const std::uint32_t upto3 = upto1 ^ (upto1 << 2);
        const std::uint32_t upto7 = upto3 ^ (upto3 << 4);
        crc = ShiftStep(start, start, 0);
        crc = ShiftStep(crc, upto1, 1);
        crc = ShiftStep(crc, upto3, 2);
        crc = ShiftStep(crc, upto3, 3);
        crc = ShiftStep(crc, upto7, 4);
        crc = ShiftStep(crc, upto7, 5);
        crc = ShiftStep(crc, upto7, 6);
        crc = ShiftStep(crc, upto7, 7);
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace plcrtu
