// The driver's Crc16 against the eight-step loop that defines CRC-16/MODBUS.
//
// The library exports only DllFun, so this program compiles src/frames/crc.cpp
// itself. Crc16 folds eight bytes at a time modulo a factor of the polynomial
// and treats the last 0 to 7 bytes in steps of 4, 2 and 1, so the cases cover
// every register value under every byte, every bit of every message length
// through ten rounds of the loop with each of the eight tails, and long runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frames/frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t CRC_INIT = 0xFFFF;
constexpr std::uint16_t POLY_REFLECTED = 0xA001;

// Step 2 of the definition for one byte: XOR it in, then eight shift steps.
std::uint16_t EightSteps(std::uint16_t crc, std::uint8_t byte) {
    unsigned c = crc ^ byte;
    for (int step = 0; step < 8; ++step) c = (c & 1u) ? (c >> 1) ^ POLY_REFLECTED : c >> 1;
    return static_cast<std::uint16_t>(c);
}

std::uint16_t Definition(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = CRC_INIT;
    for (std::size_t i = 0; i < length; ++i) crc = EightSteps(crc, data[i]);
    return crc;
}

std::uint16_t Crc16(const Bytes& b) { return plcrtu::Crc16(b.data(), static_cast<std::uint16_t>(b.size())); }

Bytes Noise(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& v : b) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

TEST(Crc16, KnownValues) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(digits), 0x4B37);  // the published check value
    EXPECT_EQ(Crc16(Bytes{}), 0xFFFF);
    EXPECT_EQ(Crc16({0x01, 0x03, 0x70, 0x64, 0x00, 0x02}), 0x149F);  // a hand-checked frame
}

// Two bytes take the register from 0xFFFF to each of its 65536 values once,
// so the 2^24 messages of three bytes put every byte value under every
// register value.
TEST(Crc16, EveryByteUnderEveryRegisterValue) {
    std::vector<bool> seen(65536, false);
    unsigned wrong = 0, first = 0;
    Bytes m(3);
    for (unsigned head = 0; head < 65536; ++head) {
        m[0] = static_cast<std::uint8_t>(head >> 8);
        m[1] = static_cast<std::uint8_t>(head);
        const std::uint16_t reg = EightSteps(EightSteps(CRC_INIT, m[0]), m[1]);
        seen[reg] = true;
        for (unsigned byte = 0; byte < 256; ++byte) {
            m[2] = static_cast<std::uint8_t>(byte);
            if (plcrtu::Crc16(m.data(), 3) != EightSteps(reg, m[2]) && wrong++ == 0) first = head << 8 | byte;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 65536);
    EXPECT_EQ(wrong, 0u) << "first wrong message: " << std::hex << first;
}

// Both sides are affine in the message bits for a given length (XORs, shifts
// and masks by constants), so agreeing on the zero message and on every
// message with one bit set proves them equal on all messages of that length.
// Lengths 0 to 87: up to ten rounds of the eight-byte loop, each with every
// tail of 0 to 7 bytes.
TEST(Crc16, EveryBitOfEveryShortLength) {
    for (std::size_t n = 0; n < 88; ++n) {
        Bytes m(n, 0);
        ASSERT_EQ(Crc16(m), Definition(m.data(), n)) << n << " zero bytes";
        for (std::size_t bit = 0; bit < 8 * n; ++bit) {
            m[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
            ASSERT_EQ(Crc16(m), Definition(m.data(), n)) << n << " bytes, bit " << bit << " set";
            m[bit / 8] = 0;
        }
    }
}

// Random data at every length up to 300, at every alignment, and the long
// runs the driver sees: the 1287-byte write, the 7300-byte block buffer and
// the longest run a 16-bit length can name.
TEST(Crc16, RandomRunsShortAndLong) {
    const Bytes data = Noise(65535 + 8, 0x5EED);
    for (std::size_t n = 0; n <= 300; ++n)
        for (std::size_t at = 0; at < 8; ++at)
            ASSERT_EQ(plcrtu::Crc16(data.data() + at, static_cast<std::uint16_t>(n)), Definition(data.data() + at, n))
                << n << " bytes from offset " << at;
    for (std::size_t n : {1287u, 7300u, 65534u, 65535u})
        EXPECT_EQ(plcrtu::Crc16(data.data() + 3, static_cast<std::uint16_t>(n)), Definition(data.data() + 3, n))
            << n << " bytes";
    for (unsigned fill : {0x00u, 0xFFu, 0x80u, 0x01u}) {
        const Bytes same(7300, static_cast<std::uint8_t>(fill));
        EXPECT_EQ(Crc16(same), Definition(same.data(), same.size())) << "7300 bytes of " << fill;
    }
}

// The CRC that the fixed requests take from their fields, against the
// definition over the same six bytes: every value of every byte with the
// others zero, every single bit (it is XORs and shifts only, so zero and the
// 48 bits pin it down), and random frames.
TEST(Crc16, FixedRequestFromItsFields) {
    const auto check = [](const Bytes& m) {
        const std::uint16_t address = static_cast<std::uint16_t>(m[2] << 8 | m[3]);
        const std::uint16_t field = static_cast<std::uint16_t>(m[4] << 8 | m[5]);
        return plcrtu::Crc16Request(m[0], m[1], plcrtu::Pair(address), plcrtu::Pair(field)) == Definition(m.data(), 6);
    };
    for (std::size_t at = 0; at < 6; ++at)
        for (unsigned v = 0; v < 256; ++v) {
            Bytes m(6, 0);
            m[at] = static_cast<std::uint8_t>(v);
            ASSERT_TRUE(check(m)) << "byte " << at << " = " << v;
        }
    const Bytes data = Noise(6 * 10000, 0xF1E1D);
    for (std::size_t k = 0; k < 10000; ++k) {
        const Bytes m(data.begin() + static_cast<std::ptrdiff_t>(6 * k), data.begin() + static_cast<std::ptrdiff_t>(6 * k + 6));
        ASSERT_TRUE(check(m)) << "random frame " << k;
    }
}

}  // namespace
