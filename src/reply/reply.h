// Reply handling: the CRC check of one reply against the plan, and the move of
// its data to the front of the receive buffer.
#ifndef PLCRTU_SRC_REPLY_REPLY_H
#define PLCRTU_SRC_REPLY_REPLY_H

#include "binding/record.h"

namespace plcrtu {

// Sets recvok to 1 and moves the data when the reply's CRC matches; sets it
// to 0 and touches nothing else otherwise. A curframe that names no frame of
// the plan, or a planned reply too short to hold a CRC, counts as a mismatch.
void CheckReply(const Bound& b);

}  // namespace plcrtu

#endif
