// The two framings a Modbus client speaks to the gateway: MBAP over TCP
// (Modbus TCP), and RTU frames over TCP as a serial device server carries
// them. Both are decoded here into unit id and PDU, and the answers encoded
// back; nothing else in the gateway counts header bytes.
#ifndef PLCRTU_GATEWAY_FRAMING_H
#define PLCRTU_GATEWAY_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <vector>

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

// An RTU request frame at the start of in: its length in bytes once it can
// be told (0: not yet), or -1 for a function the gateway does not serve,
// whose length the header does not give.
long RtuRequestLength(const std::vector<std::uint8_t>& in);
// Takes the first whole frame off in. Returns 1 with unit and PDU, 0 when no
// whole frame has arrived, -1 when the frame at the start had a bad CRC: it
// and whatever followed it are dropped, as a controller ignores them.
int TakeRtuFrame(std::vector<std::uint8_t>& in, std::uint8_t& unit, std::vector<std::uint8_t>& pdu);
std::vector<std::uint8_t> RtuAdu(std::uint8_t unit, const std::vector<std::uint8_t>& pdu);

}  // namespace plcgw

#endif
