// The pieces every builder shares: the two request shapes and the plan entries.
#include "frames/frames.h"

namespace plcrtu {

unsigned PutFixedRequest(std::uint8_t* at, std::uint8_t station, std::uint8_t function, std::uint16_t address,
                         std::uint16_t field) {
    FrameCursor f = StartFrame(at, station, function, address);
    PutBe16(f, field);
    // The CRC from the fields themselves, not read back: it waits for none of
    // the stores above.
    return PutCrc(f, Crc16Request(station, function, Pair(address), Pair(field)));
}

unsigned PutWriteMultiple(std::uint8_t* at, std::uint8_t station, std::uint16_t address, const std::uint8_t* words,
                          unsigned count) {
    FrameCursor f = StartFrame(at, station, FC_WRITEREGISTERS, address);
    PutBe16(f, static_cast<std::uint16_t>(count));
    PutByte(f, static_cast<std::uint8_t>(2 * count));
    PutSwappedWords(f, words, count);
    return Seal(f);
}

void PlanFrame(std::uint8_t* rec, unsigned i, unsigned sendlen, unsigned sendoff, unsigned recvlen,
               unsigned dataoff, unsigned datalen) {
    // The plan fields are 16 bits wide; lengths of huge reads keep their low bits.
    PutU16(rec, REQ_OFF_SENDLEN + 2 * i, static_cast<std::uint16_t>(sendlen));
    PutU16(rec, REQ_OFF_SENDOFF + 2 * i, static_cast<std::uint16_t>(sendoff));
    PutU16(rec, REQ_OFF_RECVLEN + 2 * i, static_cast<std::uint16_t>(recvlen));
    PutU16(rec, REQ_OFF_DATAOFF + 2 * i, static_cast<std::uint16_t>(dataoff));
    PutU16(rec, REQ_OFF_DATALEN + 2 * i, static_cast<std::uint16_t>(datalen));
}

void PlanRead(std::uint8_t* rec, unsigned i, unsigned sendoff, std::int32_t element, unsigned datalen) {
    PlanFrame(rec, i, FIXED_REQUEST_LEN, sendoff, datalen + READ_REPLY_OVERHEAD, READ_DATAOFF, datalen);
    PutI32(rec, REQ_OFF_FRAMEADDR + 4 * i, element);
}

void PlanDone(std::uint8_t* rec, unsigned framenum) {
    PutU16(rec, REQ_OFF_FRAMENUM, static_cast<std::uint16_t>(framenum));
    rec[REQ_OFF_CURFRAME] = 0;
}

}  // namespace plcrtu
