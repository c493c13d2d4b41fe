// Word write: function 06 for exactly one word, function 16 for any other count.
#include <algorithm>

#include "binding/record.h"
#include "frames/frames.h"

namespace plcrtu {

void WriteWords() {
    std::uint8_t* rec = CurrentRequest();
    std::uint8_t* frame = sendbuf;
    if (!frame) return PlanNothing(rec);
    // writedata holds MAXWORDS words; a larger count is cut on a working copy.
    const unsigned count = std::min<unsigned>(GetU16(rec, REQ_OFF_COUNT), MAXWORDS);
    const std::uint16_t add = WordAreaBase(rec[REQ_OFF_AREA]);
    const std::uint16_t address = ModbusAddress(GetI32(rec, REQ_OFF_ADDR), add);
    const std::uint8_t station = rec[REQ_OFF_STATION];
    const std::uint8_t* words = rec + REQ_OFF_WRITEDATA;
    unsigned len;
    if (count == 1) {
        PutHeader(frame, station, FC_WRITEREGISTER, address);
        PutSwappedWords(frame + 4, words, 1);
        len = SealFrame(frame, 6);
    } else {
        len = PutWriteMultiple(frame, station, address, words, count);
    }
    PlanFrame(rec, 0, len, 0, WRITE_REPLY_LEN, 0, 0);
    PlanDone(rec, 1);
}

}  // namespace plcrtu
