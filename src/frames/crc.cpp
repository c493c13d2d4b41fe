#include <cstring>

#include "frames/frames.h"

namespace plcrtu {

// CRC-16/MODBUS without a table, eight bytes at a time with shifts and XORs.
//
// The CRC is the remainder modulo P = x^16 + x^15 + x^2 + 1, and P factors as
// (x + 1) * G with G = x^15 + x + 1. A remainder of degree below 16 is fixed
// by its remainders modulo the two factors, and both are cheap:
// - modulo x + 1 it is the parity of the message bits (0xFFFF has even parity);
// - modulo G, x^15 = x + 1, so a 32-bit word folds down to 15 bits with one
//   shift-and-XOR round, and x^64 = (x + 1)^4 * x^4 = x^8 + x^4, so moving the
//   remainder past eight bytes takes two shifts.
// The register is then the remainder modulo G, plus G when the two parities
// differ (G has odd parity). The CRC test checks this against the eight-step
// loop on every 3-byte message, on every bit of every length below 88, and
// on the fixed requests taken from their fields.
//
// A polynomial lives in a 32-bit word as the line sends it: bit j is the
// coefficient of x^(31 - j), so the little-endian load of four message bytes
// is their polynomial, multiplying by x^k is a right shift by k, and the
// 16-bit register is the word's upper half (both targets are little-endian).
// A remainder is reduced only as far as the next step needs; the comments
// give the highest degree a value can reach, which must stay below 32.

namespace {

// Fold: the terms of degree 15 to 31 (bits 0 to 16) are h * x^15 = h * (x + 1).
// Any word comes out below degree 18, a word below degree 29 fully reduced.
constexpr std::uint32_t FOLD_BITS = 0x1FFFF;

constexpr std::uint32_t Fold(std::uint32_t u) {
    const std::uint32_t h = u & FOLD_BITS;
    return (u ^ h) ^ (h << 15) ^ (h << 14);
}

// x^16 = x^2 + x modulo G.
constexpr std::uint32_t TimesX16(std::uint32_t r) { return (r >> 2) ^ (r >> 1); }

// x^-1 = x^14 + 1 modulo G, since x * (x^14 + 1) = x^15 + x = 1.
constexpr std::uint32_t DivideByX16(std::uint32_t r) {
    for (int i = 0; i < 16; ++i) r = Fold(r ^ (r >> 14));
    return r;
}

// The register's start, 0xFFFF, modulo G. The eight-byte loop carries the
// remainder without the factor x^16 that every message bit gets, and adds it
// once behind the loop.
constexpr std::uint32_t START = Fold(0xFFFFu << 16);
constexpr std::uint32_t START_LOOP = DivideByX16(START);
static_assert(Fold(TimesX16(START_LOOP)) == START, "x^-16 modulo G");

// The parity that G adds to the register: G = x^15 + x + 1 in register bits.
constexpr std::uint32_t G_REGISTER = 0xC001;

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the first byte's first bit is bit 0
}

inline std::uint32_t Load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One byte, or two bytes in line order, onto the remainder: rem * x^8 +
// byte * x^16, and (rem + pair) * x^16. Each adds 8 or 2 to rem's degree, at
// least 23 or 17.
inline std::uint32_t ByteStep(std::uint32_t rem, std::uint32_t byte) { return (rem ^ (byte << 16)) >> 8; }
inline std::uint32_t PairStep(std::uint32_t rem, std::uint32_t pair) { return TimesX16(rem ^ (pair << 16)); }

// The register from a remainder below degree 30 and the message words XORed
// into `par`: one fold leaves degree 15 at most, which the reconstruction
// accepts as well as the reduced remainder (both give the same register).
inline std::uint16_t Register(std::uint32_t rem, std::uint32_t par) {
    rem = Fold(rem);
    const std::uint32_t odd = static_cast<std::uint32_t>(__builtin_parity(par ^ rem));
    return static_cast<std::uint16_t>((rem >> 16) ^ (G_REGISTER & (0u - odd)));
}

// The last 0 to 7 bytes behind the eight-byte rounds, from a remainder below
// degree 15: steps of 4, 2 and 1 bytes.
inline std::uint16_t Finish(std::uint32_t rem, std::uint32_t par, const std::uint8_t* p, unsigned rest) {
    if (rest & 4u) {
        const std::uint32_t w = Load32(p);
        par ^= w;
        rem = (rem >> 4) ^ (rem >> 2) ^ TimesX16(Fold(w));  // x^32 = x^4 + x^2; degree 19
        p += 4;
    }
    if (rest & 2u) {
        const std::uint32_t w = Load16(p);
        par ^= w;
        rem = PairStep(rem, w);  // degree 21
        p += 2;
    }
    if (rest & 1u) {
        const std::uint32_t w = *p;
        par ^= w;
        rem = ByteStep(rem, w);  // degree 29
    }
    return Register(rem, par);
}

// Six bytes, the first four as one little-endian word w and the last two as
// another, b: what Finish does from START, with its two steps written out.
// The word gives C + TimesX16(Fold(w)), C being START * x^32; the pair then
// multiplies all of it by x^16 and adds b * x^16, that is b << 14 and
// b << 15. TimesX16 twice is x^32 = x^4 + x^2, two shifts, and C * x^16 is a
// constant. So no step waits on another and few values are live at once,
// which on the 32-bit build means fewer registers to save. Degrees: Fold(w)
// below 18 and shifted by 2 or 4 below 16, b's terms below 18.
constexpr std::uint32_t START_SIX = TimesX16((START >> 4) ^ (START >> 2));

inline std::uint16_t Six(std::uint32_t w, std::uint32_t b) {
    const std::uint32_t f = Fold(w);
    return Register(START_SIX ^ (f >> 4) ^ (f >> 2) ^ (b << 14) ^ (b << 15), w ^ b);
}

// Eight bytes onto the remainder: rem * x^64 + w0 * x^32 + w1, the words
// folded apart from rem so that only two shifts and a fold wait for the
// previous round.
inline std::uint32_t Round(std::uint32_t rem, std::uint32_t w0, std::uint32_t w1) {
    const std::uint32_t first = Fold(w0);
    return Fold((rem >> 8) ^ (rem >> 4) ^ (first >> 4) ^ (first >> 2) ^ w1);
}

}  // namespace

// Out of line, whole, so that the code check of the built library reads all
// of it in one place.
[[gnu::noinline]] std::uint16_t Crc16(const std::uint8_t* data, std::uint16_t length) {
    if (length == 6) return Six(Load32(data), Load16(data + 4));  // a write's echo
    if (length < 8) return Finish(START, 0, data, length);
    if (length < 16) {
        // One round, straight: without the loop's pointer and end the 32-bit
        // build has registers enough, and 8 to 15 bytes beat the table CRC.
        const std::uint32_t w0 = Load32(data), w1 = Load32(data + 4);
        return Finish(Fold(TimesX16(Round(START_LOOP, w0, w1))), w0 ^ w1, data + 8, length & 7u);
    }
    std::uint32_t rem = START_LOOP;
    std::uint32_t par = 0;
    const std::uint8_t* p = data;
    for (const std::uint8_t* end = data + (length & ~7u); p != end; p += 8) {
        const std::uint32_t w0 = Load32(p);
        const std::uint32_t w1 = Load32(p + 4);
        par ^= w0 ^ w1;
        rem = Round(rem, w0, w1);
    }
    return Finish(Fold(TimesX16(rem)), par, p, length & 7u);
}

// The six bytes in front of a fixed request's CRC, taken from the values the
// builder holds in registers rather than read back from the frame it has
// just stored. Out of line for the code check, like Crc16.
[[gnu::noinline]] std::uint16_t Crc16Request(std::uint8_t station, std::uint8_t function, std::uint16_t addresspair,
                                             std::uint16_t fieldpair) {
    return Six(station | static_cast<std::uint32_t>(function) << 8 | static_cast<std::uint32_t>(addresspair) << 16,
               fieldpair);
}

}  // namespace plcrtu
