// Block read and block write: a series of frames of at most FRAMEWORDS
// registers each, one plan entry per frame.
#include <algorithm>

#include "frames/frames.h"

namespace plcrtu {

namespace {

// Frames needed for n registers, and the register count of frame i.
unsigned FrameCount(unsigned n) { return (n + FRAMEWORDS - 1) / FRAMEWORDS; }
unsigned FrameWords(unsigned n, unsigned i) { return std::min<unsigned>(n - FRAMEWORDS * i, FRAMEWORDS); }

}  // namespace

void BlockRead(const Bound& b) {
    std::uint8_t* const rec = b.rec;  // see Bound
    if (!b.send) return PlanNothing(rec);
    const unsigned n = std::min<unsigned>(GetU16(rec, REQ_OFF_COUNT), MAXWORDS);
    const std::uint8_t station = rec[REQ_OFF_STATION];
    const std::int32_t addr = GetI32(rec, REQ_OFF_ADDR);
    const std::uint16_t base = WordAreaBase(rec[REQ_OFF_AREA]);
    const unsigned frames = FrameCount(n);
    for (unsigned i = 0; i < frames; ++i) {
        const unsigned currentlength = FrameWords(n, i);
        const std::int32_t element = ElementAt(addr, FRAMEWORDS * i);
        const unsigned off = FIXED_REQUEST_LEN * i;
        PutFixedRequest(b.send + off, station, FC_READHOLDING, ModbusAddress(element, base),
                        static_cast<std::uint16_t>(currentlength));
        PlanRead(rec, i, off, element, 2 * currentlength);
        rec[REQ_OFF_FRAMEWORDS + i] = static_cast<std::uint8_t>(currentlength);
    }
    PlanDone(rec, frames);
}

void BlockWrite(const Bound& b) {
    std::uint8_t* const rec = b.rec;  // see Bound
    if (!b.send || !b.block) return PlanNothing(rec);
    const unsigned n = GetBe16(b.block + BLOCK_OFF_COUNT);
    // The plan has room for MAXFRAMES frames. Cutting a larger block would
    // leave words unwritten behind a plan that looks complete: send nothing.
    if (n > MAXBLOCKWORDS) return PlanNothing(rec);
    const std::uint8_t station = b.block[BLOCK_OFF_STATION];
    const std::uint32_t start = GetBe32(b.block + BLOCK_OFF_ADDR);
    const std::uint16_t base = WordAreaBase(rec[REQ_OFF_AREA]);
    const unsigned frames = FrameCount(n);
    for (unsigned i = 0; i < frames; ++i) {
        const unsigned off = BLOCKSTRIDE * i;
        const std::uint16_t address = static_cast<std::uint16_t>(start + base + FRAMEWORDS * i);
        const std::uint8_t* words = b.block + BLOCK_OFF_DATA + 2 * FRAMEWORDS * i;
        const unsigned len = PutWriteMultiple(b.send + off, station, address, words, FrameWords(n, i));
        PlanWrite(rec, i, off, len);
    }
    PlanDone(rec, frames);
}

}  // namespace plcrtu
