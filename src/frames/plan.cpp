// The pieces every builder shares: the frame header, the CRC seal and the plan.
#include "binding/record.h"
#include "frames/frames.h"

namespace plcrtu {

void PutHeader(std::uint8_t* frame, std::uint8_t station, std::uint8_t function, std::uint16_t address) {
    frame[0] = station;
    frame[1] = function;
    PutBe16(frame + 2, address);
}

unsigned PutRead(std::uint8_t* frame, std::uint8_t station, std::uint8_t function, std::uint16_t address,
                 std::uint16_t quantity) {
    PutHeader(frame, station, function, address);
    PutBe16(frame + 4, quantity);
    return SealFrame(frame, 6);
}

// The two buffers must not overlap: the first store of each pair would overwrite a source byte
// before it is read. A host word 0x1234, stored 34 12, leaves as 12 34.
void PutSwappedWords(std::uint8_t* dst, const std::uint8_t* src, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        dst[2 * k] = src[2 * k + 1];
        dst[2 * k + 1] = src[2 * k];
    }
}

unsigned PutWriteMultiple(std::uint8_t* frame, std::uint8_t station, std::uint16_t address,
                          const std::uint8_t* words, unsigned count) {
    PutHeader(frame, station, FC_WRITEREGISTERS, address);
    PutBe16(frame + 4, static_cast<std::uint16_t>(count));
    // 200 words give 400, sent as 144, while all 400 data bytes still follow.
    frame[6] = static_cast<std::uint8_t>(2 * count);
    PutSwappedWords(frame + 7, words, count);
    return SealFrame(frame, 7 + 2 * count);
}

// The body must be complete before this call, and the buffer needs two more bytes behind it. Ten
// written words make a body of 27 bytes and a return value of 29.
unsigned SealFrame(std::uint8_t* frame, unsigned bodylen) {
    const std::uint16_t crc = Crc16(frame, static_cast<std::uint16_t>(bodylen));
    frame[bodylen] = static_cast<std::uint8_t>(crc);
    frame[bodylen + 1] = static_cast<std::uint8_t>(crc >> 8);
    return bodylen + CRC_LEN;
}

// The index is not checked here, so the caller must keep it within the plan's arrays.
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
    // Ten registers give datalen 20 and a reply of 25 bytes, with data from byte 3.
    PlanFrame(rec, i, READ_FRAME_LEN, sendoff, datalen + READ_REPLY_OVERHEAD, READ_DATAOFF, datalen);
    PutI32(rec, REQ_OFF_FRAMEADDR + 4 * i, element);
}

// Entries of an earlier build stay in the record, so only the count tells which ones are valid.
void PlanDone(std::uint8_t* rec, unsigned framenum) {
    PutU16(rec, REQ_OFF_FRAMENUM, static_cast<std::uint16_t>(framenum));
    rec[REQ_OFF_CURFRAME] = 0;
}

}  // namespace plcrtu
