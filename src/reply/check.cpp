#include <cstring>

#include "binding/record.h"
#include "frames/frames.h"
#include "reply/reply.h"

namespace plcrtu {

namespace {

// The plan entry of the frame curframe names. The cursor counts from 1 and
// must lie within the current plan; anything else names no frame.
bool PlannedFrame(const std::uint8_t* rec, unsigned* entry) {
    const unsigned k = rec[REQ_OFF_CURFRAME];
    if (k == 0 || k > GetU16(rec, REQ_OFF_FRAMENUM) || k > MAXFRAMES) return false;
    *entry = k - 1;
    return true;
}

}  // namespace

int ReplyCrcOk() {
    const std::uint8_t* rec = CurrentRequest();
    const std::uint8_t* reply = recvbuf;
    unsigned i;
    if (!reply || !PlannedFrame(rec, &i)) return 0;
    const unsigned len = GetU16(rec, REQ_OFF_RECVLEN + 2 * i);
    if (len < CRC_LEN) return 0;
    const std::uint16_t crc = Crc16(reply, static_cast<std::uint16_t>(len - CRC_LEN));
    return reply[len - 2] == static_cast<std::uint8_t>(crc) && reply[len - 1] == static_cast<std::uint8_t>(crc >> 8);
}

// Runs only after ReplyCrcOk said yes, so curframe names a planned frame.
void MoveReplyData() {
    const std::uint8_t* rec = CurrentRequest();
    unsigned i;
    if (!PlannedFrame(rec, &i)) return;
    const unsigned off = GetU16(rec, REQ_OFF_DATAOFF + 2 * i);
    const unsigned len = GetU16(rec, REQ_OFF_DATALEN + 2 * i);
    // The source never lies before the destination; memmove copies overlapping
    // runs exactly as a forward byte loop would.
    std::memmove(recvbuf, recvbuf + off, len);
}

void CheckReply() {
    std::uint8_t* rec = CurrentRequest();
    if (ReplyCrcOk()) {
        rec[REQ_OFF_RECVOK] = 1;
        MoveReplyData();
    } else {
        rec[REQ_OFF_RECVOK] = 0;
    }
}

}  // namespace plcrtu
