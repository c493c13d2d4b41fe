// The controllers' memory areas: each area letter (case-sensitive) and the
// Modbus address of the area's element 0. The word letters and the bit
// letters do not overlap.
#ifndef PLCRTU_SRC_FRAMES_AREAS_H
#define PLCRTU_SRC_FRAMES_AREAS_H

#include <array>
#include <cstdint>

namespace plcrtu {

struct AreaRow {
    unsigned char letter;
    std::uint16_t base;
    bool writable;  // bit areas only: X and r are inputs
};

// Holding-register areas (functions 03 and 16/06).
inline constexpr AreaRow wordareas[] = {
    {'N', 0x0000, true}, {'O', 0xA080, true}, {'P', 0x7000, true}, {'Q', 0xB880, true},
    {'R', 0x5000, true}, {'a', 0x8000, true}, {'c', 0x9000, true}, {'d', 0xA000, true},
    {'e', 0xBC80, true}, {'f', 0xC080, true}, {'g', 0xC480, true}, {'h', 0xC4C0, true},
    {'i', 0xE4C0, true}, {'j', 0xF4C0, true}, {'k', 0x29F0, true}, {'l', 0x0AB0, true},
    {'m', 0x39F0, true}, {'n', 0x1AB0, true}, {'s', 0x6000, true},
};

// Coil areas (functions 01 and 05).
inline constexpr AreaRow bitareas[] = {
    {'C', 0xE100, true}, {'E', 0xE900, true}, {'F', 0x38D0, true}, {'H', 0x7000, true},
    {'I', 0x48D0, true}, {'J', 0xD900, true}, {'K', 0x9000, true}, {'L', 0xC100, true},
    {'M', 0x0000, true}, {'S', 0xE500, true}, {'T', 0xA000, true}, {'U', 0xC000, true},
    {'V', 0xB000, true}, {'X', 0x5000, false}, {'Y', 0x6000, true}, {'p', 0xC080, true},
    {'q', 0x5100, true}, {'r', 0x4100, false},
};

// The base of every byte, for a lookup without a search.
using BaseTable = std::array<std::uint16_t, 256>;

template <std::size_t N>
constexpr BaseTable MakeBaseTable(const AreaRow (&rows)[N]) {
    BaseTable t{};  // letters not listed get base 0
    for (const AreaRow& row : rows) t[row.letter] = row.base;
    return t;
}

inline constexpr BaseTable wordbase = MakeBaseTable(wordareas);
inline constexpr BaseTable bitbase = MakeBaseTable(bitareas);

// Base of a word area; 0 for a byte that names none, as for a block request.
inline std::uint16_t WordAreaBase(std::uint8_t letter) { return wordbase[letter]; }
// Base of a bit area. Only listed letters are routed here.
inline std::uint16_t BitAreaBase(std::uint8_t letter) { return bitbase[letter]; }

}  // namespace plcrtu

#endif
