// Bit read (function 01, in groups of 16 bits) and single bit write (function 05).
#include "binding/record.h"
#include "frames/frames.h"

namespace plcrtu {

void ReadBits() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* frame = sendbuf;
    if (!frame) return PlanNothing(rec);
    const std::int32_t addr = GetI32(rec, REQ_OFF_ADDR);
    const std::uint16_t count = GetU16(rec, REQ_OFF_COUNT);
    const std::uint16_t add = BitAreaBase(rec[REQ_OFF_AREA]);
    // 16 bits a group; from 4096 groups on the quantity keeps its low 16 bits.
    const std::uint16_t quantity = static_cast<std::uint16_t>(16u * count);
    PutRead(frame, rec[REQ_OFF_STATION], FC_READCOILS, ModbusAddress(addr, add), quantity);
    PlanRead(rec, 0, 0, addr, 2u * count);
    PlanDone(rec, 1);
}

void WriteBit() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* frame = sendbuf;
    if (!frame) return PlanNothing(rec);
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
    const std::uint16_t add = BitAreaBase(rec[REQ_OFF_AREA]);
    PutHeader(frame, rec[REQ_OFF_STATION], FC_WRITECOIL, ModbusAddress(GetI32(rec, REQ_OFF_ADDR), add));
    PutBe16(frame + 4, value);
    const unsigned len = SealFrame(frame, 6);
    PlanFrame(rec, 0, len, 0, WRITE_REPLY_LEN, 0, 0);
    PlanDone(rec, 1);
}

}  // namespace plcrtu
