#include <cstring>

#include "binding/record.h"
#include "frames/frames.h"
#include "reply/reply.h"

namespace plcrtu {

namespace {

// Plan entry of the frame curframe names, or -1 when it names none: the
// cursor counts from 1 and must lie within the current plan.
int FrameIndex(const std::uint8_t* rec) {
    const unsigned k = rec[REQ_OFF_CURFRAME];
    if (k == 0 || k > GetU16(rec, REQ_OFF_FRAMENUM) || k > MAXFRAMES) return -1;
    return static_cast<int>(k - 1);
}

}  // namespace

int ReplyCrcOk() {
    const std::uint8_t* rec = CurrentRequest();
    const std::uint8_t* reply = recvbuf;
    const int i = FrameIndex(rec);
    if (!reply || i < 0) return 0;
    const unsigned len = GetU16(rec, REQ_OFF_RECVLEN + 2 * static_cast<unsigned>(i));
    if (len < CRC_LEN) return 0;
    const std::uint16_t crc = Crc16(reply, static_cast<std::uint16_t>(len - CRC_LEN));
    return reply[len - 2] == static_cast<std::uint8_t>(crc) && reply[len - 1] == static_cast<std::uint8_t>(crc >> 8);
}

void MoveReplyData() {
    const std::uint8_t* rec = CurrentRequest();
    const int i = FrameIndex(rec);
    const unsigned off = GetU16(rec, REQ_OFF_DATAOFF + 2 * static_cast<unsigned>(i));
    const unsigned len = GetU16(rec, REQ_OFF_DATALEN + 2 * static_cast<unsigned>(i));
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
