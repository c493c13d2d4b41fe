// The entry point and the routing of a request to its handler.
#include <array>

#include "binding/record.h"
#include "frames/frames.h"
#include "reply/reply.h"

namespace plcrtu {

namespace {

// The slot cells the host's callback fills, and the request table. They are
// process-wide, zero at load, and overwritten only by the host's callback
// (and entry 1 of the table by Dispatch).
unsigned char* sendbuf;
PlcRequest* request;
unsigned char* recvbuf;
unsigned char* blockbuf;
void* spare1;
void* spare2;
PlcRequest* reqtable[REQTABLE_ENTRIES];

BindFun callbackcell;

using Handler = void (*)(const Bound&);

// Letter routing of OP_READ and OP_WRITE: the word letters go to the word
// builders, the bit letters to the bit builders (X and r are read-only), every
// other byte to nothing.
struct Routes {
    std::array<Handler, 256> read{};
    std::array<Handler, 256> write{};
};

constexpr Routes MakeLetterRoutes() {
    Routes r{};
    for (const AreaRow& row : wordareas) {
        r.read[row.letter] = ReadWords;
        r.write[row.letter] = WriteWords;
    }
    for (const AreaRow& row : bitareas) {
        r.read[row.letter] = ReadBits;
        if (row.writable) r.write[row.letter] = WriteBit;
    }
    return r;
}
constexpr Routes letterroutes = MakeLetterRoutes();

void RouteRead(const Bound& b) {
    const Handler h = letterroutes.read[b.rec[REQ_OFF_AREA]];
    if (h) h(b);
}
void RouteWrite(const Bound& b) {
    const Handler h = letterroutes.write[b.rec[REQ_OFF_AREA]];
    if (h) h(b);
}

constexpr std::array<Handler, 256> MakeOpRoutes() {
    std::array<Handler, 256> r{};
    r[OP_READ] = RouteRead;
    r[OP_WRITE] = RouteWrite;
    r[OP_CHECK] = CheckReply;
    r[OP_WRITEWORDS] = WriteWords;
    r[OP_READWORDS] = ReadWords;
    r[OP_BLOCKWRITE] = BlockWrite;
    r[OP_BLOCKREAD] = BlockRead;
    // Older hosts ask for reads with 10 to 13; they act exactly as OP_READ.
    for (std::size_t op = 10; op <= 13; ++op) r[op] = RouteRead;
    return r;
}
constexpr std::array<Handler, 256> oproutes = MakeOpRoutes();

void Dispatch() {
    reqtable[1] = request;
    const Bound b{reinterpret_cast<std::uint8_t*>(reqtable[1]), sendbuf, recvbuf, blockbuf};
    if (!b.rec) return;  // no record: there is nothing to act on or report into
    const Handler h = oproutes[b.rec[REQ_OFF_OPCODE]];
    if (h) h(b);
}

}  // namespace

}  // namespace plcrtu

extern "C" PLCRTU_API std::int32_t PLCRTU_CDECL DllFun(BindFun callback) {
    using namespace plcrtu;
    if (!callback) return 0;
    callbackcell = callback;
    callbackcell(&sendbuf, &request, &recvbuf, &blockbuf, &spare1, &spare2, &reqtable[0]);
    Dispatch();
    return 0;
}
