// Word write (function 06 for exactly one word, function 16 for any other
// count) and single bit write (function 05).
#include <algorithm>

#include "frames/frames.h"

namespace plcrtu {

void WriteWords(const Bound& b) {
    std::uint8_t* const rec = b.rec;  // see Bound
    if (!b.send) return PlanNothing(rec);
    // writedata holds MAXWORDS words; a larger count is cut on a working copy.
    const unsigned count = std::min<unsigned>(GetU16(rec, REQ_OFF_COUNT), MAXWORDS);
    const std::uint16_t base = WordAreaBase(rec[REQ_OFF_AREA]);
    const std::uint16_t address = ModbusAddress(GetI32(rec, REQ_OFF_ADDR), base);
    const std::uint8_t station = rec[REQ_OFF_STATION];
    const std::uint8_t* words = rec + REQ_OFF_WRITEDATA;
    const unsigned len = count == 1 ? PutFixedRequest(b.send, station, FC_WRITEREGISTER, address, HostWord(words))
                                    : PutWriteMultiple(b.send, station, address, words, count);
    PlanWrite(rec, 0, 0, len);
    PlanDone(rec, 1);
}

void WriteBit(const Bound& b) {
    std::uint8_t* const rec = b.rec;  // see Bound
    if (!b.send) return PlanNothing(rec);
    const double bitvalue = GetF64(rec, REQ_OFF_BITVALUE);
    std::uint16_t value;
    if (bitvalue == 1.0) {
        value = COIL_ON;
    } else if (bitvalue == 0.0) {  // -0.0 too
        value = COIL_OFF;
    } else {
        // Any other value has no coil state; a frame built from it would carry
        // whatever the send buffer held, under a valid CRC. Send nothing.
        return PlanNothing(rec);
    }
    const std::uint16_t base = BitAreaBase(rec[REQ_OFF_AREA]);
    const std::uint16_t address = ModbusAddress(GetI32(rec, REQ_OFF_ADDR), base);
    const unsigned len = PutFixedRequest(b.send, rec[REQ_OFF_STATION], FC_WRITECOIL, address, value);
    PlanWrite(rec, 0, 0, len);
    PlanDone(rec, 1);
}

}  // namespace plcrtu
