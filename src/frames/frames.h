// Frame building: the CRC, the cursor every frame is written through, the plan
// entries, and the builders. A builder works on the record and the buffers
// that Dispatch hands it, and touches nothing else.
#ifndef PLCRTU_SRC_FRAMES_FRAMES_H
#define PLCRTU_SRC_FRAMES_FRAMES_H

#include <cstdint>

#include "binding/record.h"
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
// Functions 01, 03, 05 and 06: station, function, address, one 16-bit field
// and the CRC. Also the stride of block-read frames in the send buffer.
constexpr unsigned FIXED_REQUEST_LEN = 8;

// CRC-16/MODBUS: init 0xFFFF, reflected polynomial 0xA001, no final XOR.
// Only the low 16 bits of the length count.
std::uint16_t Crc16(const std::uint8_t* data, std::uint16_t length);

// The same CRC over the six bytes of station, function and two 16-bit
// fields, each field given as its two bytes in line order would load into a
// little-endian word (Pair).
std::uint16_t Crc16Request(std::uint8_t station, std::uint8_t function, std::uint16_t addresspair,
                           std::uint16_t fieldpair);

// A frame being written: its first byte and the bytes it holds so far. Every
// field goes in through the cursor, in the order the frame lays them out.
struct FrameCursor {
    std::uint8_t* start;
    unsigned len;
};

inline void PutByte(FrameCursor& f, std::uint8_t v) { f.start[f.len++] = v; }

// Modbus fields are big-endian.
inline void PutBe16(FrameCursor& f, std::uint16_t v) {
    PutByte(f, static_cast<std::uint8_t>(v >> 8));
    PutByte(f, static_cast<std::uint8_t>(v));
}

// A 16-bit field as its two bytes, high byte first, load into a
// little-endian word: the value with its bytes swapped.
inline std::uint16_t Pair(std::uint16_t v) { return static_cast<std::uint16_t>(v >> 8 | v << 8); }

// A word as the host stores it in writedata and blockdata: low byte first.
inline std::uint16_t HostWord(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The host's words, high byte first as the frame carries them. The bytes go
// through a local pointer that steps along: a store through a byte pointer
// may alias the cursor's own length, and a stepping pointer lets the compiler
// copy many words at once.
inline void PutSwappedWords(FrameCursor& f, const std::uint8_t* words, unsigned count) {
    std::uint8_t* out = f.start + f.len;
    for (unsigned k = 0; k < count; ++k, out += 2, words += 2) {
        out[0] = words[1];
        out[1] = words[0];
    }
    f.len += 2 * count;
}

// Appends a CRC, low byte first as the line protocol sends it, and returns
// the whole frame's length.
inline unsigned PutCrc(FrameCursor& f, std::uint16_t crc) {
    PutByte(f, static_cast<std::uint8_t>(crc));
    PutByte(f, static_cast<std::uint8_t>(crc >> 8));
    return f.len;
}

// Appends the CRC of the frame so far.
inline unsigned Seal(FrameCursor& f) { return PutCrc(f, Crc16(f.start, static_cast<std::uint16_t>(f.len))); }

// A frame at `at`, begun with station, function and address: the first four
// bytes of every request.
inline FrameCursor StartFrame(std::uint8_t* at, std::uint8_t station, std::uint8_t function,
                              std::uint16_t address) {
    FrameCursor f{at, 0};
    PutByte(f, station);
    PutByte(f, function);
    PutBe16(f, address);
    return f;
}

// The fixed request of functions 01, 03, 05 and 06: the header and one field
// (quantity, coil value or register value), sealed. FIXED_REQUEST_LEN bytes.
unsigned PutFixedRequest(std::uint8_t* at, std::uint8_t station, std::uint8_t function, std::uint16_t address,
                         std::uint16_t field);

// A function-16 request: header, quantity, byte count and words, sealed.
// The byte count carries the low 8 bits of twice the count, as the controllers
// expect from a request of up to 640 words. Returns the frame's length.
unsigned PutWriteMultiple(std::uint8_t* at, std::uint8_t station, std::uint16_t address, const std::uint8_t* words,
                          unsigned count);

// The Modbus address of an element: sum in 32 bits, low 16 bits sent.
inline std::uint16_t ModbusAddress(std::int32_t element, std::uint16_t base) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(element) + base);
}

// Element number plus an offset, wrapping in 32 bits as the host's int32 does.
inline std::int32_t ElementAt(std::int32_t element, std::uint32_t offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(element) + offset);
}

// The block buffer's header is big-endian.
inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t GetBe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// One plan entry of the five per-frame arrays.
void PlanFrame(std::uint8_t* rec, unsigned i, unsigned sendlen, unsigned sendoff, unsigned recvlen,
               unsigned dataoff, unsigned datalen);

// One plan entry of a read frame: the reply carries datalen bytes behind
// station, function and byte count; frameaddr records the element number.
void PlanRead(std::uint8_t* rec, unsigned i, unsigned sendoff, std::int32_t element, unsigned datalen);

// One plan entry of a write frame: the reply is the 8-byte echo, with no data.
inline void PlanWrite(std::uint8_t* rec, unsigned i, unsigned sendoff, unsigned sendlen) {
    PlanFrame(rec, i, sendlen, sendoff, WRITE_REPLY_LEN, 0, 0);
}

// Closes a build: the number of frames, and the cursor back to 0.
void PlanDone(std::uint8_t* rec, unsigned framenum);

// Plans nothing to send: for a build that the driver refuses.
inline void PlanNothing(std::uint8_t* rec) { PlanDone(rec, 0); }

void ReadWords(const Bound& b);
void WriteWords(const Bound& b);
void ReadBits(const Bound& b);
void WriteBit(const Bound& b);
void BlockRead(const Bound& b);
void BlockWrite(const Bound& b);

}  // namespace plcrtu

#endif
