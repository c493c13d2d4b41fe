// The controllers' memory areas as the host tool names them: an area letter
// (case-sensitive) and the Modbus address of the area's element 0.
#ifndef PLCRTU_HOST_AREAS_H
#define PLCRTU_HOST_AREAS_H

#include <cstdint>
#include <string>

namespace plchost {

enum class AreaKind { none, word, bit };

struct Area {
    char letter;
    AreaKind kind;
    std::uint16_t base;
    bool writable;
};

// The area of a letter; kind none when the letter names no area.
Area FindArea(char letter);

// The area in which a Modbus address of the given kind falls (the one with the
// highest base at or below it); kind none when none does.
Area AreaOfAddress(AreaKind kind, std::uint16_t address);

// The last element of an area that the 16-bit Modbus address space holds.
// The driver's address wraps past it, so element LastElement + 1 would be
// the address 0 of some other area.
std::int32_t LastElement(const Area& area);

// True when the n elements from first all lie in the area (n of 0 counts as
// one element). Otherwise says which would not, and the last element that
// fits: "N65530..N65539 run past the end of the 16-bit Modbus address space;
// the last element of N is N65535".
bool ElementsFit(const Area& area, std::int32_t first, unsigned long n, std::string& error);

// "N100" -> area N, element 100. On error returns false and says why.
bool ParseElement(const std::string& text, Area& area, std::int32_t& element, std::string& error);

// The letters of one kind, for messages: "N O P Q R a c d ...".
std::string Letters(AreaKind kind);

}  // namespace plchost

#endif
