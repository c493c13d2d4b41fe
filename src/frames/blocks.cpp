// Block read and block write: a series of frames of at most FRAMEWORDS
// registers each, one plan entry per frame.
#include <algorithm>

#include "binding/record.h"
#include "frames/frames.h"

namespace plcrtu {

namespace {

// Frames needed for n registers, and the register count of frame i.
unsigned FrameCount(unsigned n) { return (n + FRAMEWORDS - 1) / FRAMEWORDS; }
unsigned FrameWords(unsigned n, unsigned i) { return std::min<unsigned>(n - FRAMEWORDS * i, FRAMEWORDS); }

}  // namespace

void BlockRead() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* send = sendbuf;
    if (!send) return PlanNothing(rec);
    const unsigned n = std::min<unsigned>(GetU16(rec, REQ_OFF_COUNT), MAXWORDS);
    const std::uint8_t station = rec[REQ_OFF_STATION];
    const std::int32_t addr = GetI32(rec, REQ_OFF_ADDR);
    const std::uint16_t base = WordAreaBase(rec[REQ_OFF_AREA]);
    const unsigned frames = FrameCount(n);
    for (unsigned i = 0; i < frames; ++i) {
        const unsigned currentlength = FrameWords(n, i);
        const std::int32_t element = ElementAt(addr, FRAMEWORDS * i);
        const unsigned off = READ_FRAME_LEN * i;
        PutRead(send + off, station, FC_READHOLDING, ModbusAddress(element, base),
                static_cast<std::uint16_t>(currentlength));
        PlanRead(rec, i, off, element, 2 * currentlength);
        rec[REQ_OFF_FRAMEWORDS + i] = static_cast<std::uint8_t>(currentlength);
    }
    PlanDone(rec, frames);
}

void BlockWrite() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* send = sendbuf;
    const std::uint8_t* block = blockbuf;
    if (!send || !block) return PlanNothing(rec);
    const unsigned n = GetBe16(block + BLOCK_OFF_COUNT);
    // The plan has room for MAXFRAMES frames. Cutting a larger block would
    // leave words unwritten behind a plan that looks complete: send nothing.
    if (n > MAXBLOCKWORDS) return PlanNothing(rec);
    const std::uint8_t station = block[BLOCK_OFF_STATION];
    const std::uint32_t start = GetBe32(block + BLOCK_OFF_ADDR);
    const std::uint16_t base = WordAreaBase(rec[REQ_OFF_AREA]);
    const unsigned frames = FrameCount(n);
    for (unsigned i = 0; i < frames; ++i) {
        const unsigned q = FrameWords(n, i);
        const unsigned off = BLOCKSTRIDE * i;
        const std::uint16_t address = static_cast<std::uint16_t>(start + base + FRAMEWORDS * i);
        const std::uint8_t* words = block + BLOCK_OFF_DATA + 2 * FRAMEWORDS * i;
        const unsigned len = PutWriteMultiple(send + off, station, address, words, q);
        PlanFrame(rec, i, len, off, WRITE_REPLY_LEN, 0, 0);
    }
    PlanDone(rec, frames);
}

}  // namespace plcrtu
