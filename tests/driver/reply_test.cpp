// The reply check: only the CRC at the place the plan expects it decides, a
// good reply's data move to the front of the receive buffer, and a check
// writes recvok and, for a good reply, that front, and nothing else. Every
// test compares the whole store of the test host with what it expects.
#include <gtest/gtest.h>

#include <cstring>

#include "reference.h"

namespace {

using testhost::Bytes;
using testhost::Hex;
using testhost::Host;

struct Entry {
    std::uint16_t recvlen, dataoff, datalen;
};

// A plan written the way a host would see it after a build.
void SetPlan(Host& h, std::uint16_t framenum, const std::vector<Entry>& entries) {
    std::memcpy(h.rec + REQ_OFF_FRAMENUM, &framenum, 2);
    for (unsigned i = 0; i < entries.size(); ++i) {
        std::memcpy(h.rec + REQ_OFF_RECVLEN + 2 * i, &entries[i].recvlen, 2);
        std::memcpy(h.rec + REQ_OFF_DATAOFF + 2 * i, &entries[i].dataoff, 2);
        std::memcpy(h.rec + REQ_OFF_DATALEN + 2 * i, &entries[i].datalen, 2);
    }
}

void PutReply(Host& h, const Bytes& reply) { std::copy(reply.begin(), reply.end(), h.recv); }

// Checks frame k, expecting recvok and the front of the receive buffer to
// become what is given, and nothing else of the store to change.
void ExpectCheck(Host& h, unsigned k, unsigned recvok, const Bytes& front, const std::string& what) {
    h.rec[REQ_OFF_RECVOK] = recvok ? 0 : 1;  // so that the verdict shows
    h.rec[REQ_OFF_CURFRAME] = static_cast<std::uint8_t>(k);
    h.rec[REQ_OFF_OPCODE] = OP_CHECK;
    ref::Model expected(h);
    expected.Rec8(REQ_OFF_RECVOK, static_cast<std::uint8_t>(recvok));
    expected.Recv(0, front);
    ASSERT_EQ(h.Call(), 0);
    EXPECT_EQ(h.RecvOk(), recvok) << what;
    const std::string d = ref::Diff(h, expected);
    EXPECT_TRUE(d.empty()) << what << ":" << d;
}

const char* const KNOWNREPLY = "01 03 04 12 34 56 78 81 07";

// The plan of a word read: area P, station 1, element 100, 2 words.
void BuildWordRead(Host& h) {
    h.Request('P', 1, 100, 2, OP_READ);
    ASSERT_EQ(h.Call(), 0);
    ASSERT_EQ(h.RecvLen(0), 9u);
}

TEST(Check, AGoodReplyMovesItsData) {
    Host h;
    BuildWordRead(h);
    PutReply(h, Hex(KNOWNREPLY));
    // Bytes 4 to 8 keep 34 56 78 81 07 behind the moved data.
    ExpectCheck(h, 1, 1, Hex("12 34 56 78"), "the good reply");
    EXPECT_EQ(testhost::ToHex(h.recv, 9), "12 34 56 78 34 56 78 81 07");
}

TEST(Check, AnySingleChangedByteOrASwappedCrcFails) {
    Host h;
    BuildWordRead(h);
    const Bytes good = Hex(KNOWNREPLY);
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
        for (unsigned flip : {0x01u, 0x10u, 0x80u, 0xFFu}) {
            Bytes bad = good;
            bad[pos] = static_cast<std::uint8_t>(bad[pos] ^ flip);
            PutReply(h, bad);
            ExpectCheck(h, 1, 0, bad, "byte " + std::to_string(pos) + " changed to " + testhost::ToHex(&bad[pos], 1));
        }
    }
    const Bytes swapped = Hex("01 03 04 12 34 56 78 07 81");
    PutReply(h, swapped);
    ExpectCheck(h, 1, 0, swapped, "CRC bytes swapped");
}

// Station, function code and byte count are not looked at.
TEST(Check, OnlyTheCrcDecides) {
    const struct {
        const char* body;
        const char* data;
    } replies[] = {
        {"02 03 04 12 34 56 78", "12 34 56 78"},  // another station
        {"01 04 04 12 34 56 78", "12 34 56 78"},  // another function
        {"01 03 09 AA BB CC DD", "AA BB CC DD"},  // a wrong byte count
    };
    for (const auto& r : replies) {
        Host h;
        BuildWordRead(h);
        PutReply(h, ref::Sealed(Hex(r.body)));
        ExpectCheck(h, 1, 1, Hex(r.data), r.body);
    }
}

TEST(Check, AWriteReplyMovesNothing) {
    Host h;
    h.Request('P', 1, 100, 1, OP_WRITE);
    h.SetWords({0x1234});
    ASSERT_EQ(h.Call(), 0);
    PutReply(h, Hex("01 06 70 64 12 34 DF A2"));
    ExpectCheck(h, 1, 1, Hex("01 06 70 64 12 34 DF A2"), "echo of the word write");
}

// The published check value: "123456789" has the CRC 0x4B37, sent 37 4B.
TEST(Check, CrcCheckValueOfTheNineDigits) {
    Host h;
    SetPlan(h, 1, {{11, 0, 0}});
    const Bytes right = Hex("31 32 33 34 35 36 37 38 39 37 4B");
    const Bytes reversed = Hex("31 32 33 34 35 36 37 38 39 4B 37");
    PutReply(h, right);
    ExpectCheck(h, 1, 1, right, "123456789 then 37 4B");
    PutReply(h, reversed);
    ExpectCheck(h, 1, 0, reversed, "123456789 then 4B 37");
    // The CRC of no bytes at all is the initial value.
    SetPlan(h, 1, {{2, 0, 0}});
    PutReply(h, Hex("FF FF"));
    ExpectCheck(h, 1, 1, Hex("FF FF"), "a 2-byte reply FF FF");
}

// Each curframe reads its own entries: with the same reply, the first entry
// expects the CRC too early, the second moves 3 bytes from offset 4, the third
// 8 bytes from offset 1, overlapping.
TEST(Check, CurframeNamesItsOwnPlanEntry) {
    const struct {
        unsigned curframe, recvok;
        const char* buffer;
    } cases[] = {
        {1, 0, KNOWNREPLY},
        {2, 1, "34 56 78 12 34 56 78 81 07"},
        {3, 1, "03 04 12 34 56 78 81 07 07"},
    };
    for (const auto& c : cases) {
        Host h;
        SetPlan(h, 3, {{7, 3, 2}, {9, 4, 3}, {9, 1, 8}});
        PutReply(h, Hex(KNOWNREPLY));
        ExpectCheck(h, c.curframe, c.recvok, Hex(c.buffer), "curframe " + std::to_string(c.curframe));
    }
}

// curframe values that name no frame, and expected lengths with no room for a
// CRC. Each fixture holds, where a careless check would look, an entry under
// which the reply would pass.
TEST(Check, CurframeOutsideThePlanOrAShortReplyGivesZero) {
    struct Case {
        const char* what;
        unsigned curframe;
        std::uint16_t framenum;
        std::vector<Entry> entries;
        unsigned trapoff;  // record offset given the value 9, a passing recvlen
    };
    const Case cases[] = {
        // Entry -1 would read recvlen from framenum itself.
        {"curframe 0", 0, 9, {{7, 3, 4}}, REQ_OFF_FRAMENUM},
        {"curframe framenum + 1", 2, 1, {{7, 3, 4}, {9, 3, 4}}, REQ_OFF_RECVLEN + 2},
        {"curframe 101 within framenum 200", 101, 200, {{7, 3, 4}}, REQ_OFF_RECVLEN + 200},
        {"curframe 255 within framenum 65535", 255, 65535, {{7, 3, 4}}, REQ_OFF_RECVLEN + 508},
        {"recvlen 0", 1, 1, {{0, 3, 4}}, REQ_OFF_RECVLEN + 2},
        {"recvlen 1", 1, 1, {{1, 3, 4}}, REQ_OFF_RECVLEN + 2},
    };
    for (const Case& c : cases) {
        Host h;
        SetPlan(h, c.framenum, c.entries);
        const std::uint16_t nine = 9;
        if (c.trapoff != REQ_OFF_FRAMENUM) std::memcpy(h.rec + c.trapoff, &nine, 2);
        PutReply(h, Hex(KNOWNREPLY));
        ExpectCheck(h, c.curframe, 0, Hex(KNOWNREPLY), c.what);
    }
}

TEST(Check, WithoutAReceiveBufferGivesZero) {
    Host h;
    BuildWordRead(h);
    PutReply(h, Hex(KNOWNREPLY));
    h.recvptr = nullptr;
    ExpectCheck(h, 1, 0, Hex(KNOWNREPLY), "null recvbuf cell");
}

// Known replies to a frame after the first: the third frame of the block
// read of 70 words, and the second of the block write of 33.
TEST(Check, LaterFramesOfBlockRequests) {
    Host h;
    h.Request('d', 1, 100, 70, OP_BLOCKREAD);
    ASSERT_EQ(h.Call(), 0);
    const Bytes third = Hex("01 03 0C 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 01 9E");
    PutReply(h, third);
    ExpectCheck(h, 2, 0, third, "the third frame's reply checked as the second");
    ExpectCheck(h, 3, 1, Hex("00 0A 00 0B 00 0C 00 0D 00 0E 00 0F"), "the third frame's reply");

    Host w;
    w.Request('R', 0, 0, 0, OP_BLOCKWRITE);
    std::vector<std::uint16_t> words(33);
    for (unsigned k = 0; k < 33; ++k) words[k] = static_cast<std::uint16_t>(k + 1);
    w.SetBlock(33, 2, 16, words);
    ASSERT_EQ(w.Call(), 0);
    PutReply(w, Hex("02 10 50 30 00 01 10 F5"));
    ExpectCheck(w, 2, 1, Hex("02 10 50 30 00 01 10 F5"), "the second block-write frame's reply");
}

}  // namespace
