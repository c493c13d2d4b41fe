#include <cstring>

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

// True when the two bytes at the end of the expected reply of plan entry i
// are the CRC, low byte first, of the bytes in front of them.
bool ReplyCrcOk(const std::uint8_t* rec, const std::uint8_t* reply, unsigned i) {
    const unsigned len = GetU16(rec, REQ_OFF_RECVLEN + 2 * i);
    if (len < CRC_LEN) return false;
    const std::uint16_t crc = Crc16(reply, static_cast<std::uint16_t>(len - CRC_LEN));
    return reply[len - 2] == static_cast<std::uint8_t>(crc) && reply[len - 1] == static_cast<std::uint8_t>(crc >> 8);
}

void MoveReplyData(const std::uint8_t* rec, std::uint8_t* reply, unsigned i) {
    const unsigned off = GetU16(rec, REQ_OFF_DATAOFF + 2 * i);
    const unsigned len = GetU16(rec, REQ_OFF_DATALEN + 2 * i);
    // The source never lies before the destination; memmove copies overlapping
    // runs exactly as a forward byte loop would.
    std::memmove(reply, reply + off, len);
}

}  // namespace

void CheckReply(const Bound& b) {
    unsigned i;
    if (b.recv && PlannedFrame(b.rec, &i) && ReplyCrcOk(b.rec, b.recv, i)) {
        b.rec[REQ_OFF_RECVOK] = 1;
        MoveReplyData(b.rec, b.recv, i);
    } else {
        b.rec[REQ_OFF_RECVOK] = 0;
    }
}

}  // namespace plcrtu
