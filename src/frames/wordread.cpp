// Word read: one function-03 request.
#include "binding/record.h"
#include "frames/frames.h"

namespace plcrtu {

// Turns the current request record into one holding-register read in the send buffer and plans its
// reply at two data bytes per word; without a send buffer it plans nothing.
void ReadWords() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* frame = sendbuf;
    if (!frame) return PlanNothing(rec);
    const std::int32_t addr = GetI32(rec, REQ_OFF_ADDR);
    const std::uint16_t count = GetU16(rec, REQ_OFF_COUNT);  // sent whole, not clamped
    const std::uint16_t add = WordAreaBase(rec[REQ_OFF_AREA]);
    PutRead(frame, rec[REQ_OFF_STATION], FC_READHOLDING, ModbusAddress(addr, add), count);
    PlanRead(rec, 0, 0, addr, 2u * count);
    PlanDone(rec, 1);
}

}  // namespace plcrtu
