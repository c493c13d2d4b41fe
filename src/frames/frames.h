// Frame building: the CRC, the shared pieces every builder uses, and the
// builders themselves. Each builder reads the current request through
// reqtable entry 1, writes frames through the sendbuf cell and fills the plan.
#ifndef PLCRTU_SRC_FRAMES_FRAMES_H
#define PLCRTU_SRC_FRAMES_FRAMES_H

#include <cstdint>

#include "frames/areas.h"

namespace plcrtu {

// Modbus function codes.
constexpr std::uint8_t FC_READCOILS = 0x01;
constexpr std::uint8_t FC_READHOLDING = 0x03;
constexpr std::uint8_t FC_WRITECOIL = 0x05;
constexpr std::uint8_t FC_WRITEREGISTER = 0x06;
constexpr std::uint8_t FC_WRITEREGISTERS = 0x10;

// Function 05 accepts only FF 00 (on) and 00 00 (off) as the coil value.
constexpr std::uint16_t COIL_ON = 0xFF00;
constexpr std::uint16_t COIL_OFF = 0x0000;

// Reply shapes: station, function and byte count in front of read data; a
// write is answered by an 8-byte echo; every frame ends in two CRC bytes.
constexpr unsigned READ_DATAOFF = 3;
constexpr unsigned READ_REPLY_OVERHEAD = 5;
constexpr unsigned WRITE_REPLY_LEN = 8;
constexpr unsigned CRC_LEN = 2;
constexpr unsigned READ_FRAME_LEN = 8;  // function 01 or 03: also the block-read stride

// CRC-16/MODBUS: init 0xFFFF, reflected polynomial 0xA001, no final XOR.
// Only the low 16 bits of the length count.
std::uint16_t Crc16(const std::uint8_t* data, std::uint16_t length);

// Modbus fields are big-endian.
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The Modbus address of an element: sum in 32 bits, low 16 bits sent.
inline std::uint16_t ModbusAddress(std::int32_t element, std::uint16_t base) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(element) + base);
}

inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t GetBe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Element number plus an offset, wrapping in 32 bits as the host's int32 does.
inline std::int32_t ElementAt(std::int32_t element, std::uint32_t offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(element) + offset);
}

// Writes station, function and address: the first four bytes of every frame.
void PutHeader(std::uint8_t* frame, std::uint8_t station, std::uint8_t function, std::uint16_t address);

// A read request (function 01 or 03): header and quantity, sealed. 8 bytes.
unsigned PutRead(std::uint8_t* frame, std::uint8_t station, std::uint8_t function, std::uint16_t address,
                 std::uint16_t quantity);

// The host stores words low byte first; the frame carries them high byte first.
void PutSwappedWords(std::uint8_t* dst, const std::uint8_t* src, unsigned count);

// A function-16 request: header, quantity, byte count and words, sealed.
// The byte count carries the low 8 bits of twice the count, as the controllers
// expect from a request of up to 640 words. Returns the frame's length.
unsigned PutWriteMultiple(std::uint8_t* frame, std::uint8_t station, std::uint16_t address,
                          const std::uint8_t* words, unsigned count);

// Appends the CRC of the body, low byte first as the line protocol sends it,
// and returns the whole frame's length.
unsigned SealFrame(std::uint8_t* frame, unsigned bodylen);

// One plan entry of the five per-frame arrays.
void PlanFrame(std::uint8_t* rec, unsigned i, unsigned sendlen, unsigned sendoff, unsigned recvlen,
               unsigned dataoff, unsigned datalen);

// One plan entry of a read frame: the reply carries datalen bytes behind
// station, function and byte count; frameaddr records the element number.
void PlanRead(std::uint8_t* rec, unsigned i, unsigned sendoff, std::int32_t element, unsigned datalen);

// Closes a build: the number of frames, and the cursor back to 0.
void PlanDone(std::uint8_t* rec, unsigned framenum);

// Plans nothing to send: for a build that the driver refuses.
inline void PlanNothing(std::uint8_t* rec) { PlanDone(rec, 0); }

void ReadWords();
void WriteWords();
void ReadBits();
void WriteBit();
void BlockRead();
void BlockWrite();

}  // namespace plcrtu

#endif
