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

// "N100" -> area N, element 100. On error returns false and says why.
bool ParseElement(const std::string& text, Area& area, std::int32_t& element, std::string& error);

// The letters of one kind, for messages: "N O P Q R a c d ...".
std::string Letters(AreaKind kind);

}  // namespace plchost

#endif
