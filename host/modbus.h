// The Modbus vocabulary of the host side: function and exception codes, the
// standard's per-request limits, station numbers, the CRC and the hex
// formatting every report uses. The host tool, the session, the simulated
// controller and the gateway all speak it; the driver has its own, and the
// two are kept apart on purpose so that each checks the other.
#ifndef PLCRTU_HOST_MODBUS_H
#define PLCRTU_HOST_MODBUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plchost {
namespace modbus {

// Function codes the controllers serve.
enum FunctionCode : std::uint8_t {
    FC_READ_COILS = 0x01,
    FC_READ_REGISTERS = 0x03,
    FC_WRITE_COIL = 0x05,
    FC_WRITE_REGISTER = 0x06,
    FC_WRITE_REGISTERS = 0x10,
};
// Set in the function code of an exception reply.
constexpr std::uint8_t EXCEPTION_FLAG = 0x80;

// Exception codes of the Modbus application protocol, as they go in the
// third byte of an exception reply.
enum ExceptionCode : std::uint8_t {
    EX_ILLEGAL_FUNCTION = 0x01, EX_ILLEGAL_ADDRESS = 0x02, EX_ILLEGAL_VALUE = 0x03, EX_DEVICE_FAILURE = 0x04,
    EX_ACKNOWLEDGE = 0x05, EX_DEVICE_BUSY = 0x06,
    EX_GATEWAY_PATH = 0x0A, EX_GATEWAY_TARGET = 0x0B,  // answered by gateways only
};

// Per-request limits of the standard: a read reply must fit its one-byte
// byte count (125 registers, 2000 coils); a function 16 write carries at most
// 123 registers. The controllers take a function 16 write of up to 640
// registers and size it by the quantity field alone, since the byte count
// field cannot hold more than 127 registers' worth.
constexpr unsigned MAXREADREGS = 125;
constexpr unsigned MAXREADCOILS = 2000;
constexpr unsigned MAXWRITEREGS_STD = 123;
constexpr unsigned MAXWRITEREGS = 640;
// Bit areas are read in groups of 16 bits: 125 groups fill one reply.
constexpr unsigned MAXREADGROUPS = MAXREADCOILS / 16;
// The controllers' block read: up to 640 registers in one request, sent as
// read frames of 32 registers each.
constexpr unsigned MAXBLOCKREAD = 640;
constexpr unsigned BLOCKFRAMEWORDS = 32;

constexpr std::uint16_t COIL_ON = 0xFF00;
constexpr std::uint16_t COIL_OFF = 0x0000;

// Station 0 is the broadcast address: writes are carried out, nothing is
// answered. 248 to 255 are reserved by the standard.
constexpr unsigned STATION_BROADCAST = 0;
constexpr unsigned STATION_MIN = 1;
constexpr unsigned STATION_MAX = 247;

// Frame sizes of the fixed-length frames.
constexpr std::size_t EXCEPTION_LEN = 5;  // station, fc | 0x80, code, CRC
constexpr std::size_t WRITE_REPLY_LEN = 8;  // station, fc, address, quantity or value, CRC
constexpr std::size_t MAX_RTU_FRAME = 256;  // the standard's largest RTU frame

// CRC-16/MODBUS (init 0xFFFF, reflected polynomial 0xA001), sent low byte
// first. The host's own, written apart from the driver's.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t n);
// Appends the CRC of the bytes already in frame.
void AppendCrc(std::vector<std::uint8_t>& frame);
// True when the last two bytes are the CRC of the bytes before them.
bool CrcOk(const std::uint8_t* frame, std::size_t n);

// "exception 02 (illegal data address)"
std::string ExceptionText(std::uint8_t code);

}  // namespace modbus

// "01 03 00 64": bytes as spaced upper-case hex.
std::string Hex(const std::uint8_t* data, std::size_t n);
inline std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }
// "0A", "0x0064": one value.
std::string Hex2(unsigned v);
std::string Hex4(unsigned v);

}  // namespace plchost

#endif
