// The two framings a Modbus client speaks to the gateway: MBAP over TCP
// (Modbus TCP), and RTU frames over TCP as a serial device server carries
// them. Both are decoded here into unit id and PDU, and the answers encoded
// back; nothing else in the gateway counts header bytes.
#ifndef PLCRTU_GATEWAY_FRAMING_H
#define PLCRTU_GATEWAY_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/error.h"

namespace plcgw {

// The MBAP header: transaction id, protocol id (0 for Modbus), the length of
// what follows (unit id and PDU), the unit id.
constexpr std::size_t MBAP_LEN = 7;
constexpr unsigned MBAP_MINLEN = 2;    // unit id and a function code
constexpr unsigned MBAP_MAXLEN = 254;  // unit id and the largest PDU, 253 bytes

struct MbapHeader {
    std::uint16_t tx = 0;
    std::uint8_t unit = 0;
    unsigned pdulen = 0;  // bytes of PDU that follow the header
};
// False for a header no Modbus client sends: another protocol id, or a
// length outside what one PDU can be.
bool ParseMbap(const std::uint8_t* header, MbapHeader& out);
std::vector<std::uint8_t> MbapAdu(std::uint16_t tx, std::uint8_t unit, const std::vector<std::uint8_t>& pdu);

// What the start of an RTU request tells of its length: known (in length),
// not yet (too few bytes to tell), or nothing, for a function the gateway
// does not serve, whose length the header does not give.
enum class RtuLength { known, needmore, unserved };
RtuLength RtuRequestLength(const std::vector<std::uint8_t>& in, std::size_t& length);
// What TakeRtuFrame found at the start of in: a whole frame, taken off; not
// yet a whole frame, which is no failure (the rest is on its way); or a
// frame with a bad CRC, dropped with whatever followed it, as a controller
// ignores them.
enum class RtuTake { frame, needmore, dropped };
// Takes the first whole frame off in, with its unit and PDU. For a frame
// dropped, dropped says why: kind crc, the frame's station, its bytes.
RtuTake TakeRtuFrame(std::vector<std::uint8_t>& in, std::uint8_t& unit, std::vector<std::uint8_t>& pdu,
                     plchost::Error& dropped);
std::vector<std::uint8_t> RtuAdu(std::uint8_t unit, const std::vector<std::uint8_t>& pdu);

}  // namespace plcgw

#endif
