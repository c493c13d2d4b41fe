// Word read (function 03) and bit read (function 01, in groups of 16 bits):
// one fixed request over the area's base table.
#include "frames/frames.h"

namespace plcrtu {

namespace {

// count is sent whole, not clamped: units of one register, or of a group of
// 16 coils, each answered by two data bytes.
void BuildRead(const Bound& b, std::uint8_t function, const BaseTable& bases, unsigned perunit) {
    std::uint8_t* const rec = b.rec;  // see Bound
    if (!b.send) return PlanNothing(rec);
    const std::int32_t addr = GetI32(rec, REQ_OFF_ADDR);
    const std::uint16_t count = GetU16(rec, REQ_OFF_COUNT);
    const std::uint16_t base = bases[rec[REQ_OFF_AREA]];
    // From 4096 groups on, a bit read's quantity keeps its low 16 bits.
    const std::uint16_t quantity = static_cast<std::uint16_t>(perunit * count);
    PutFixedRequest(b.send, rec[REQ_OFF_STATION], function, ModbusAddress(addr, base), quantity);
    PlanRead(rec, 0, 0, addr, 2u * count);
    PlanDone(rec, 1);
}

}  // namespace

void ReadWords(const Bound& b) { BuildRead(b, FC_READHOLDING, wordbase, 1); }

void ReadBits(const Bound& b) { BuildRead(b, FC_READCOILS, bitbase, 16); }

}  // namespace plcrtu
