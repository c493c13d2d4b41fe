// The entry point as a host meets it: the binding callback, reqtable, the
// return value, the routing by operation code and area letter, and what the
// driver does when a cell it needs is null.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "reference.h"

namespace {

using testhost::Bytes;
using testhost::Hex;
using testhost::Host;
using testhost::ToHex;

// Drives DllFun through a Host, which holds the request record and the buffers and supplies the
// callback that names them to the driver. Typically a test prepares a request, calls, and compares
// the store with a snapshot or a model taken before the call, so stray writes show as well as
// wrong frames. Sweeps over codes and area bytes gather their mismatches in Faults and assert once
// at the end. The request has to be complete before the snapshot or model is taken, since the
// comparison covers whatever changed after it.
std::string Name(unsigned op, unsigned area) {
    char b[48];
    std::snprintf(b, sizeof b, "opcode %u, area 0x%02X", op, area);
    return b;
}

// Collects mismatches of a sweep so that one failure lists them all.
struct Faults {
    std::vector<std::string> list;
    void Add(const std::string& s) { list.push_back(s); }
    std::string Text() const {
        std::string t;
        for (std::size_t i = 0; i < list.size() && i < 20; ++i) t += "\n  " + list[i];
        if (list.size() > 20) t += "\n  ... and " + std::to_string(list.size() - 20) + " more";
        return t;
    }
};

// Builds any fixed request for station 1, not only reads: with functions 05 and 06 the last
// argument is the coil or register value. Both fields go high byte first, so address 0x7064 and
// quantity 2 become 70 64 00 02.
Bytes Read16(std::uint8_t fc, std::uint16_t address, std::uint16_t quantity) {
    return ref::Sealed({1, fc, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                        static_cast<std::uint8_t>(quantity >> 8), static_cast<std::uint8_t>(quantity)});
}

// Calls once and checks either the one frame expected, or, when none is,
// that the whole store is unchanged.
void Expect(Host& h, unsigned op, unsigned area, const std::optional<Bytes>& frame, Faults& faults) {
    const Bytes before = h.Snapshot();
    if (h.Call() != 0) faults.Add(Name(op, area) + ": DllFun returned nonzero");
    // The frame count is part of the store, so a plan left by an earlier request must survive too.
    if (!frame) {
        const std::string d = ref::Diff(h, before);
        if (!d.empty()) faults.Add(Name(op, area) + " should do nothing, but changed:" + d);
        return;
    }
    // The rest of the record is not compared here, only the single frame at offset 0.
    if (h.FrameNum() != 1 || h.SendOff(0) != 0 || h.Frame(0) != *frame)
        faults.Add(Name(op, area) + ": expected the frame " + ToHex(*frame) + ", found framenum " +
                   std::to_string(h.FrameNum()) + " and " + ToHex(h.send, frame->size()));
}

TEST(Binding, CallbackRunsOncePerCallWithTheSameSevenAddresses) {
    Host h;
    h.Request('N', 1, 100, 10, OP_READ);
    ASSERT_EQ(h.Call(), 0);
    ASSERT_EQ(h.calls, 1);
    void* first[7];
    std::memcpy(first, h.cells, sizeof first);
    EXPECT_EQ(std::set<void*>(first, first + 7).size(), 7u) << "the seven cell addresses must be distinct";
    EXPECT_EQ(std::set<void*>(first, first + 7).count(nullptr), 0u);

    // A build, a check, requests that route nowhere, a block write.
    const struct {
        std::uint8_t area, opcode;
    } calls[] = {{'N', OP_READ}, {'N', OP_CHECK}, {'N', 7}, {'X', OP_WRITE}, {0x00, OP_READ}, {'N', 255},
                 {'d', OP_BLOCKWRITE}, {'N', OP_BLOCKREAD}};
    for (const auto& c : calls) {
        const int before = h.calls;
        h.Request(c.area, 1, 0, 2, c.opcode);
        ASSERT_EQ(h.Call(), 0);
        EXPECT_EQ(h.calls, before + 1) << Name(c.opcode, c.area);
        EXPECT_EQ(std::memcmp(first, h.cells, sizeof first), 0) << Name(c.opcode, c.area) << ": other cell addresses";
        // Entry 1 has to name the record even when the request routes nowhere, so setting it
        // cannot depend on the routing.
        EXPECT_EQ(h.entry1, reinterpret_cast<PlcRequest*>(h.rec)) << Name(c.opcode, c.area);
    }
}

TEST(Binding, ReqtableEntry1FollowsTheRequestCellAndEntry0IsLeftAlone) {
    Host h;
    Host other;
    h.Request('N', 1, 100, 10, OP_READ);
    ASSERT_EQ(h.Call(), 0);
    PlcRequest** table = static_cast<PlcRequest**>(h.cells[6]);
    PlcRequest* const sentinel = reinterpret_cast<PlcRequest*>(other.block);
    // A recognisable pointer in entry 0, so that a write to the wrong slot shows.
    table[0] = sentinel;

    // The callback now names another record: the build lands there, not in
    // the record of the previous call.
    other.Request('P', 1, 100, 2, OP_READ);
    const Bytes mine = h.Snapshot();
    h.requestptr = other.rec;
    ASSERT_EQ(h.Call(), 0);
    EXPECT_EQ(h.entry1, reinterpret_cast<PlcRequest*>(other.rec));
    EXPECT_EQ(table[0], sentinel);
    ASSERT_EQ(other.FrameNum(), 1u);
    // The send buffer is still h's, as only the request pointer changed. Element 100 is 0x64 on
    // base 0x7000, the count is 2, and the CRC 0x149F goes low byte first.
    EXPECT_EQ(ToHex(h.send, 8), "01 03 70 64 00 02 9F 14");
    EXPECT_EQ(std::memcmp(mine.data() + h.Offset(h.rec), h.rec, Host::RECORD), 0) << "the earlier record changed";
}

TEST(Binding, ACellTheCallbackLeavesAloneKeepsThePreviousCallsValue) {
    Host h;
    h.Request('P', 1, 100, 2, OP_READ);
    ASSERT_EQ(h.Call(), 0);  // binds recv
    const Bytes reply = Hex("01 03 04 12 34 56 78 81 07");
    std::copy(reply.begin(), reply.end(), h.recv);
    // From here the callback no longer stores a receive address, so the check can work only if the
    // driver kept the one bound by the first call.
    h.bindrecv = false;
    h.recvptr = h.block;  // would be garbage, but the callback does not write it
    ASSERT_EQ(h.Check(1), 0);
    EXPECT_EQ(h.RecvOk(), 1u);
    // Reply data starts at byte 3 and is 4 bytes long, so 12 34 56 78 moves to the front; bytes 4
    // to 8 keep what they held, which is why 34 56 78 appears twice.
    EXPECT_EQ(ToHex(h.recv, 9), "12 34 56 78 34 56 78 81 07");
}

TEST(Binding, EveryOpcodeReturnsZero) {
    Host h;
    for (unsigned op = 0; op < 256; ++op) {
        for (std::uint8_t area : {std::uint8_t{'N'}, std::uint8_t{'M'}, std::uint8_t{0}, std::uint8_t{0xFF}}) {
            h.Request(area, 1, 0, 1, static_cast<std::uint8_t>(op));
            h.SetBlock(1, 1, 0, {0x1234});
            EXPECT_EQ(h.Call(), 0) << Name(op, area);
        }
    }
}

TEST(Binding, NullCallbackDoesNothing) {
    Host h;
    h.Request('N', 1, 100, 10, OP_READ);
    ASSERT_EQ(h.Call(), 0);
    // Taken after a normal call, so the driver already has its cells bound; a null callback must
    // not make it run on them again.
    const Bytes before = h.Snapshot();
    const int calls = h.calls;
    EXPECT_EQ(testhost::LoadDriver()(nullptr), 0);
    EXPECT_EQ(h.calls, calls);
    EXPECT_EQ(ref::Diff(h, before), "");
}

// OP_READ, its aliases 10 to 13, and OP_WRITE route by the area letter; every
// byte is tried, and the address of element 0 shows which table's base was used.
TEST(Routing, ByAreaLetterForReadAndWrite) {
    Host h;
    Faults faults;
    for (unsigned op : {0u, 1u, 10u, 11u, 12u, 13u}) {
        for (unsigned area = 0; area < 256; ++area) {
            const std::uint8_t a = static_cast<std::uint8_t>(area);
            h.Request(a, 1, 0, 1, static_cast<std::uint8_t>(op));
            // Words and bit value are both set because the letter decides which of them a write
            // uses: 0x1234 under function 06, or 0xFF00, coil on, under 05.
            h.SetWords({0x1234});
            h.SetBitValue(1.0);
            // Stays empty when no table lists the byte, and Expect then wants no change at all. A
            // bit area that can be read but not written also leaves it empty for OP_WRITE.
            std::optional<Bytes> frame;
            if (op != OP_WRITE) {
                // In a bit area a count of 1 stands for 16 bits, hence the quantity 16.
                if (auto b = ref::WordBase(a)) frame = Read16(0x03, *b, 1);
                else if (auto c = ref::BitBase(a)) frame = Read16(0x01, *c, 16);
            } else {
                if (auto b = ref::WordBase(a)) frame = Read16(0x06, *b, 0x1234);
                else if (ref::BitWritable(a)) frame = Read16(0x05, *ref::BitBase(a), 0xFF00);
            }
            Expect(h, op, area, frame, faults);
        }
    }
    EXPECT_TRUE(faults.list.empty()) << faults.Text();
}

// Codes 3 to 6 ignore the letter's routing: a listed word letter gives its
// base, any other byte base 0.
TEST(Routing, WordAndBlockCodesServeEveryAreaByte) {
    Host h;
    Faults faults;
    for (unsigned op = OP_WRITEWORDS; op <= OP_BLOCKREAD; ++op) {
        for (unsigned area = 0; area < 256; ++area) {
            const std::uint8_t a = static_cast<std::uint8_t>(area);
            const std::uint16_t base = ref::WordBase(a).value_or(0);
            h.Request(a, 1, 0, 1, static_cast<std::uint8_t>(op));
            h.SetWords({0x1234});
            h.SetBlock(1, 1, 0, {0x1234});
            Bytes frame;
            switch (op) {
                case OP_WRITEWORDS: frame = Read16(0x06, base, 0x1234); break;
                case OP_READWORDS: frame = Read16(0x03, base, 1); break;
                case OP_BLOCKWRITE:
                    // One word by function 16: the base, quantity 0 1, byte count 2, then the word
                    // 0x1234 high byte first.
                    frame = ref::Sealed({1, 0x10, static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base),
                                         0, 1, 2, 0x12, 0x34});
                    break;
                default: frame = Read16(0x03, base, 1); break;
            }
            Expect(h, op, area, frame, faults);
            if (op == OP_BLOCKREAD && h.FrameWords(0) != 1) faults.Add(Name(op, area) + ": framewords[0] not 1");
        }
    }
    EXPECT_TRUE(faults.list.empty()) << faults.Text();
}

// The check runs whatever the area byte; every other code does nothing at all.
TEST(Routing, CheckRunsForEveryAreaAndOtherCodesDoNothing) {
    Host h;
    Faults faults;
    const std::uint8_t areas[] = {0x00, 'A', 'C', 'N', 'X', 'b', 's', 0x85, 0xFF};
    for (unsigned op = OP_CHECK; op < 256; ++op) {
        if (op >= OP_WRITEWORDS && op <= OP_BLOCKREAD) continue;
        if (op >= 10 && op <= 13) continue;
        for (std::uint8_t a : areas) {
            h.Request(a, 1, 0, 1, static_cast<std::uint8_t>(op));
            if (op != OP_CHECK) {
                Expect(h, op, a, std::nullopt, faults);
                continue;
            }
            // A plan of one write frame and its good reply: the check says 1.
            h.rec[REQ_OFF_CURFRAME] = 1;
            h.rec[REQ_OFF_RECVOK] = 0;
            // The data length is 0, so the check has nothing to move and recvok stays the only
            // byte that changes.
            const std::uint16_t one = 1, eight = 8, zero = 0;
            std::memcpy(h.rec + REQ_OFF_FRAMENUM, &one, 2);
            std::memcpy(h.rec + REQ_OFF_RECVLEN, &eight, 2);
            std::memcpy(h.rec + REQ_OFF_DATAOFF, &zero, 2);
            std::memcpy(h.rec + REQ_OFF_DATALEN, &zero, 2);
            const Bytes reply = Hex("01 06 70 64 12 34 DF A2");
            std::copy(reply.begin(), reply.end(), h.recv);
            // Copies the state just prepared; with recvok set to 1 in it, any other change is a
            // fault.
            ref::Model expected(h);
            expected.Rec8(REQ_OFF_RECVOK, 1);
            if (h.Call() != 0) faults.Add(Name(op, a) + ": nonzero return");
            const std::string d = ref::Diff(h, expected);
            if (!d.empty()) faults.Add(Name(op, a) + ": the check should set recvok 1 and nothing else:" + d);
        }
    }
    EXPECT_TRUE(faults.list.empty()) << faults.Text();
}

// ---- Null cells ------------------------------------------------------------

struct Op {
    const char* name;
    std::uint8_t area;
    std::uint8_t opcode;
    std::uint16_t count;
};
// The order matters: the test of a block write without a block buffer picks its entry as
// BUILDS[7].
const Op BUILDS[] = {
    {"word read", 'N', OP_READ, 10},     {"bit read", 'M', OP_READ, 2},       {"word write", 'N', OP_WRITE, 3},
    {"bit write", 'Y', OP_WRITE, 0},     {"WRITEWORDS", 'd', OP_WRITEWORDS, 1}, {"READWORDS", 'd', OP_READWORDS, 1},
    {"block read", 'd', OP_BLOCKREAD, 70}, {"block write", 'R', OP_BLOCKWRITE, 0},
};

// Fills in the data for word, bit and block writes whatever the operation, so in the null-cell
// tests the null pointer is the one thing that is lacking.
void Prepare(Host& h, const Op& op) {
    h.Request(op.area, 1, 100, op.count, op.opcode);
    h.SetWords({1, 2, 3});
    h.SetBitValue(1.0);
    h.SetBlock(33, 2, 16, std::vector<std::uint16_t>(33, 7));
}

TEST(NullCells, ABuildWithoutASendBufferPlansNothing) {
    for (const Op& op : BUILDS) {
        Host h;
        Prepare(h, op);
        h.sendptr = nullptr;
        ref::Model expected(h);
        // An empty plan, not an untouched record: the driver is expected to replace the old plan
        // with one of no frames.
        expected.Plan({});
        ASSERT_EQ(h.Call(), 0);
        EXPECT_EQ(ref::Diff(h, expected), "") << op.name << " with a null sendbuf cell";
    }
}

TEST(NullCells, ABlockWriteWithoutABlockBufferPlansNothing) {
    Host h;
    Prepare(h, BUILDS[7]);
    h.blockptr = nullptr;
    ref::Model expected(h);
    expected.Plan({});
    ASSERT_EQ(h.Call(), 0);
    EXPECT_EQ(ref::Diff(h, expected), "");
}

TEST(NullCells, WithoutARecordNothingHappens) {
    Host h;
    for (const Op& op : BUILDS) {
        Prepare(h, op);
        h.requestptr = nullptr;
        const Bytes before = h.Snapshot();
        ASSERT_EQ(h.Call(), 0) << op.name;
        // Entry 1 mirrors the cell, null included.
        EXPECT_EQ(h.entry1, nullptr);
        EXPECT_EQ(ref::Diff(h, before), "") << op.name << " with a null request cell";
    }
}

// ---- Markers ---------------------------------------------------------------

// The record's unused stretches and the bytes behind it, given their own
// marker, through one of each operation, the checks and the refusals included.
TEST(Markers, UnusedStretchesAndBytesBeyond2424SurviveEveryOperation) {
    Host h;
    struct Stretch {
        unsigned from, to;
    };
    const Stretch stretches[] = {{2, 3}, {10, 12}, {414, 415}, {1118, 1126}, {1128, 1135},
                                 {2425, Host::RECORD + Host::MARGIN - 1}};
    // The marker changes with the offset, 0x3E at 2 and 0x3F at 3, so bytes copied in from a
    // neighbouring offset show as well as a plain fill.
    for (const Stretch& s : stretches)
        for (unsigned o = s.from; o <= s.to; ++o) h.rec[o] = static_cast<std::uint8_t>(0x3C ^ o);
    auto intact = [&](const std::string& what) {
        for (const Stretch& s : stretches)
            for (unsigned o = s.from; o <= s.to; ++o)
                if (h.rec[o] != static_cast<std::uint8_t>(0x3C ^ o)) {
                    ADD_FAILURE() << what << " wrote record byte " << o << " (" << ref::FieldAt(o) << ")";
                    return;
                }
    };
    for (const Op& op : BUILDS) {
        Prepare(h, op);
        h.Request(op.area, 1, 100, 640, op.opcode);  // the longest of each
        h.SetBlock(3200, 2, 16, std::vector<std::uint16_t>(3200, 7));
        ASSERT_EQ(h.Call(), 0);
        intact(op.name);
        // Runs one past the plan: with one frame, cursor 1 names it and cursor 2 names none, so
        // the refusing path of the check is covered too.
        for (unsigned k = 1; k <= h.FrameNum() + 1; ++k) {
            ASSERT_EQ(h.Check(k), 0);
            intact(std::string("check ") + std::to_string(k) + " after " + op.name);
        }
    }
    // Neither 0.0 nor 1.0, so the bit write has no coil state to send and plans no frame.
    h.SetBitValue(0.5);
    h.Request('Y', 1, 0, 0, OP_WRITE);
    ASSERT_EQ(h.Call(), 0);
    intact("refused bit write");
    // One word more than the longest block above, which the driver has to refuse.
    h.SetBlock(3201, 2, 16, {});
    h.Request('N', 1, 0, 0, OP_BLOCKWRITE);
    ASSERT_EQ(h.Call(), 0);
    intact("refused block write");
}

}  // namespace
