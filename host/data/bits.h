// Bit reads of exactly the bits asked for. The driver reads bits in whole
// groups of 16 from the first element, as its frames are made to; the host
// reads the groups that cover the bits and hands back only those asked for.
#ifndef PLCRTU_HOST_BITS_H
#define PLCRTU_HOST_BITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/modbus.h"
#include "host/session/session.h"

namespace plchost {

// The bits one read takes: the 125 groups of 16 one reply holds.
constexpr unsigned MAXREADBITS = modbus::MAXREADGROUPS * 16;

// The groups of 16 that hold bits bits from the first element.
constexpr unsigned BitGroups(unsigned bits) { return (bits + 15) / 16; }

// Reads count bits (1 to MAXREADBITS) of area from addr at station: bits
// holds count 0/1 bytes, the first element first. The groups read must lie
// within the area's part of the 16-bit address space (the last bits of an
// area sit in a group that runs past it). Nothing is sent for a refused
// call (kind refused); the error's text names the elements.
Error ReadBitCount(Session& session, char area, std::uint8_t station, std::int32_t addr, unsigned count,
                   std::vector<std::uint8_t>& bits);

}  // namespace plchost

#endif
