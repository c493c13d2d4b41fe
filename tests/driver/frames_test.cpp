// Every builder, through the loaded library: request -> frame bytes and plan.
//
// Each case states the frames and plan entries that the build writes; the
// test then compares the whole store of the test host (record, send, receive
// and block buffers and the marker bytes around them) with that. So every
// case also shows that nothing else changed: the record's unused stretches,
// the bytes beyond offset 2424, the send buffer behind the last frame, the
// plan entries beyond framenum, the input fields (count among them), and
// frameaddr and framewords after a write. Each case runs three times, with
// the store first filled with different bytes and placed at different
// alignments, so that a stray write of the marker value cannot hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "reference.h"

namespace {

using ref::Frame;
using ref::ReadFrame;
using ref::Sealed;
using ref::WriteFrame;
using testhost::Bytes;
using testhost::Hex;
using testhost::Host;
using Words = std::vector<std::uint16_t>;
using Setup = std::function<void(Host&)>;

// One row of the table. The name becomes part of the test's name, so it must be unique and use
// letters, digits and underscores alone. An empty frame list means that the build plans nothing to
// send.
struct BuildCase {
    std::string name;
    Setup setup;
    std::vector<Frame> frames;
};

// ---- Requests -------------------------------------------------------------

Setup Req(std::uint8_t area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
          std::uint8_t opcode) {
    // Captures by copy, because the returned function runs inside the test, long after these
    // arguments are gone.
    return [=](Host& h) { h.Request(area, station, addr, count, opcode); };
}

// Request first, then the payload. The payload may be longer than count, as in the cases that
// offer 640 words for a count of 127, so that extra words in a frame would show.
Setup WordsReq(std::uint8_t area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
               Words words, std::uint8_t opcode = OP_WRITE) {
    return [=](Host& h) {
        h.Request(area, station, addr, count, opcode);
        h.SetWords(words);
    };
}

Setup BitReq(std::uint8_t area, std::int32_t addr, double value) {
    return [=](Host& h) {
        // The count is junk: a bit write sets one coil, and 0x7777 must not appear anywhere in its
        // frame.
        h.Request(area, 1, addr, 0x7777, OP_WRITE);
        h.SetBitValue(value);
    };
}

// A block write takes station, start and words from the block buffer; the
// request's station, addr and count hold junk that must not matter.
Setup BlockReq(std::uint8_t area, std::uint16_t n, std::uint8_t station, std::uint32_t start, Words words) {
    return [=](Host& h) {
        // Station 0x77, address 12345 and count 999 appear in no expected frame, so a builder that
        // reads them here instead of in the block fails the comparison.
        h.Request(area, 0x77, 12345, 999, OP_BLOCKWRITE);
        h.SetBlock(n, station, start, words);
    };
}

// Writes the block bytes as given, bypassing SetBlock, so the block's layout is pinned by literal
// bytes and not by the host's own helper. Block bytes beyond the given ones keep the fill.
Setup RawBlockReq(std::uint8_t area, const std::string& hex) {
    return [=](Host& h) {
        h.Request(area, 0x77, 12345, 999, OP_BLOCKWRITE);
        const Bytes b = Hex(hex);
        std::copy(b.begin(), b.end(), h.block);
    };
}

// An earlier build, then the request under test.
Setup After(Setup earlier, Setup then) {
    // The first build runs for real and leaves its frames and plan in the store. The expected
    // state is taken after this setup, so those leftovers count as bytes the second build must
    // preserve unless it plans over them.
    return [=](Host& h) {
        earlier(h);
        // A fatal failure here leaves the lambda before the second request is made, but the
        // calling test body still goes on.
        ASSERT_EQ(h.Call(), 0);
        then(h);
    };
}

// ---- Expected frames, built from the frame layouts --------------------------

Words Counting(unsigned n, std::uint16_t first) {
    // Both bytes move with each step: from 0x1100 the words run 0x1100, 0x1201, 0x1302. A lost,
    // repeated or shifted word therefore changes the frame. The cast lets long runs wrap at 16
    // bits.
    Words w(n);
    for (unsigned k = 0; k < n; ++k) w[k] = static_cast<std::uint16_t>(first + 0x0101 * k);
    return w;
}

// Register data travels high byte first, so 0x1234 becomes 12 34. The block buffer holds the same
// word as 34 12.
Bytes HighFirst(const Words& words) {
    Bytes b;
    for (std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w));
    }
    return b;
}

// A function-16 frame: its literal 7-byte head, the words, the CRC.
Bytes Multiple(const std::string& head, const Words& words) {
    // The head is spelled out by the case, including its byte count, so no formula here can repeat
    // a mistake of the builder. For 127 words that byte is FE, for 128 it has wrapped to 00.
    Bytes b = Hex(head);
    const Bytes data = HighFirst(words);
    b.insert(b.end(), data.begin(), data.end());
    return Sealed(b);
}

std::vector<Frame> BlockReadFrames(std::uint8_t station, std::uint16_t base, std::int32_t addr, unsigned n) {
    std::vector<Frame> frames;
    // Yields nothing for n of 0 and two frames for 33, of 32 and 1 registers. There is no clamping
    // here: a case that asks for 641 words has to pass 640.
    for (unsigned i = 0; 32 * i < n; ++i) {
        const unsigned q = std::min(32u, n - 32 * i);
        // Summed in 32 bits and then cut to its low 16 for the frame. Start 65520 with base 0
        // gives addresses FFF0 and 0010 for two frames.
        const std::uint32_t a = static_cast<std::uint32_t>(addr) + base + 32 * i;
        // The high byte of the quantity is a literal 0, since q is at most 32.
        const Bytes body = {station, 0x03, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0,
                            static_cast<std::uint8_t>(q)};
        // Each request is 8 bytes, hence the offset of 8 * i. The frame address leaves out the
        // area base and does not wrap: the second frame from 65520 is planned at 65552.
        frames.push_back(ReadFrame(Sealed(body), 8 * i, 2 * q, addr + static_cast<std::int32_t>(32 * i), q));
    }
    return frames;
}

std::vector<Frame> BlockWriteFrames(std::uint8_t station, std::uint16_t base, std::uint32_t start,
                                    const Words& words) {
    std::vector<Frame> frames;
    const unsigned n = static_cast<unsigned>(words.size());
    // The word list itself sets the length, so it must hold exactly the words the block announces.
    for (unsigned i = 0; 32 * i < n; ++i) {
        const unsigned q = std::min(32u, n - 32 * i);
        // Start plus base may pass 0xFFFF: 3000 in area j gives 65656, sent as 0078, and the next
        // frame follows at 0098.
        const std::uint32_t a = start + base + 32 * i;
        Bytes body = {station, 0x10, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0,
                      static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(2 * q)};
        // The slice for frame i. Using q as its length keeps the end iterator inside words when
        // the last frame is short.
        const Bytes data = HighFirst(Words(words.begin() + 32 * i, words.begin() + 32 * i + q));
        body.insert(body.end(), data.begin(), data.end());
        // A full frame is 7 + 64 + 2 = 73 bytes and frames are spaced by that size, so a shorter
        // frame can only be the last one.
        frames.push_back(WriteFrame(Sealed(body), 73 * i));
    }
    return frames;
}

// Two block writes whose frames were written out by hand.
const char* const ONEFRAMEBLOCK = "00 03 00 00 01 00 00 00 64 34 12 78 56 BC 9A";
// Traced from the block above: 00 03 is the count, the next two bytes are ignored, 01 is the
// station and 00 00 00 64 the start, element 100. The words follow low byte first, so 34 12 goes
// out as 12 34.
std::vector<Frame> OneFrameBlock() { return {WriteFrame(Hex("01 10 00 64 00 03 06 12 34 56 78 9A BC EC DD"))}; }
// Declared ahead because StrideBlock uses it before its definition.
Words OneToN(unsigned n);
std::vector<Frame> StrideBlock() {
    // Head of the first of two frames: station 2, register 0x5000 + 16 = 0x5010, 32 registers, 64
    // data bytes.
    Bytes first = Hex("02 10 50 10 00 20 40");
    const Bytes data = HighFirst(OneToN(32));
    first.insert(first.end(), data.begin(), data.end());
    // The CRC is a literal and not computed by Sealed, so this case does not depend on the
    // reference CRC.
    const Bytes crc = Hex("EC 6D");
    first.insert(first.end(), crc.begin(), crc.end());
    // Word 33 is left over: register 0x5010 + 32 = 0x5030, value 0x0021. The first frame fills 73
    // bytes, so this one starts at offset 73.
    return {WriteFrame(first, 0), WriteFrame(Hex("02 10 50 30 00 01 02 00 21 27 4D"), 73)};
}
Words OneToN(unsigned n) {
    Words w(n);
    for (unsigned k = 0; k < n; ++k) w[k] = static_cast<std::uint16_t>(k + 1);
    return w;
}

// A three-frame block read of area d, written out by hand.
std::vector<Frame> BlockRead70() {
    // Base 0xA000 plus 100 is 0xA064, and each frame moves on by 0x20. The plan entries keep the
    // plain element numbers 100, 132 and 164, with data lengths of 64, 64 and 12 bytes.
    return {
        ReadFrame(Hex("01 03 A0 64 00 20 27 CD"), 0, 64, 100, 32),
        ReadFrame(Hex("01 03 A0 84 00 20 26 3B"), 8, 64, 132, 32),
        ReadFrame(Hex("01 03 A0 A4 00 06 A6 2B"), 16, 12, 164, 6),
    };
}

// Two leading words and 638 zero words, which the case with a count of 700 writes out as 1276 zero
// bytes.
Words Words640() {
    Words w(640, 0);
    w[0] = 0x000A;
    w[1] = 0x0102;
    return w;
}

// Frames given whole in Hex carry a literal CRC, while those wrapped in Sealed get theirs from the
// reference routine. A case for a new edge should state its bytes literally where it can, so that
// it does not share arithmetic with the builder.
std::vector<BuildCase> Cases() {
    // Neither infinity nor NaN is a coil state, so the cases that use them expect an empty plan.
    // NaN needs its own case because it compares unequal to everything, including itself.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Shared by the counts 640, 641 and 65535, which must give identical bytes. The quantity is
    // 0x0280; twice that is 0x0500, whose low byte 00 is the byte count.
    const Bytes write640 = Multiple("01 10 00 00 02 80 00", Counting(640, 0x1100));
    std::vector<BuildCase> c = {
        // Word read (function 03).
        {"WordRead_P_100_2", Req('P', 1, 100, 2, OP_READ), {ReadFrame(Hex("01 03 70 64 00 02 9F 14"), 0, 4, 100)}},
        {"WordRead_N_100_10", Req('N', 1, 100, 10, OP_READ), {ReadFrame(Hex("01 03 00 64 00 0A 84 12"), 0, 20, 100)}},
        {"WordRead_j_AddressWraps", Req('j', 1, 3000, 1, OP_READ),
         {ReadFrame(Hex("01 03 00 78 00 01 04 13"), 0, 2, 3000)}},
        {"WordRead_NegativeAddr", Req('N', 1, -1, 1, OP_READ), {ReadFrame(Hex("01 03 FF FF 00 01 84 2E"), 0, 2, -1)}},
        {"WordRead_Count0", Req('N', 1, 0, 0, OP_READ), {ReadFrame(Hex("01 03 00 00 00 00 45 CA"), 0, 0, 0)}},
        {"WordRead_Count200", Req('N', 1, 0, 200, OP_READ), {ReadFrame(Sealed(Hex("01 03 00 00 00 C8")), 0, 400, 0)}},
        // recvlen 1, datalen 65532: both wrap in their 16-bit fields.
        {"WordRead_Count32766_LengthsWrap", Req('N', 1, 0, 32766, OP_READ),
         {ReadFrame(Sealed(Hex("01 03 00 00 7F FE")), 0, 65532, 0)}},
        {"WordRead_Count65535", Req('N', 1, 0, 65535, OP_READ), {ReadFrame(Sealed(Hex("01 03 00 00 FF FF")), 0, 131070, 0)}},
        {"ReadWords_N_SameAsRead", Req('N', 1, 100, 10, OP_READWORDS),
         {ReadFrame(Hex("01 03 00 64 00 0A 84 12"), 0, 20, 100)}},
        {"ReadWords_BitLetterM_Base0", Req('M', 1, 100, 2, OP_READWORDS),
         {ReadFrame(Sealed(Hex("01 03 00 64 00 02")), 0, 4, 100)}},
        {"ReadWords_Byte0xFF_Base0", Req(0xFF, 1, 100, 2, OP_READWORDS),
         {ReadFrame(Sealed(Hex("01 03 00 64 00 02")), 0, 4, 100)}},
        {"WordRead_AfterBlockRead_KeepsEntries1And2AndFramewords",
         After(Req('d', 1, 100, 70, OP_BLOCKREAD), Req('N', 1, 100, 10, OP_READ)),
         {ReadFrame(Hex("01 03 00 64 00 0A 84 12"), 0, 20, 100)}},

        // Word write (functions 06 and 16).
        {"WordWrite_One", WordsReq('N', 1, 100, 1, {0x1234}), {WriteFrame(Hex("01 06 00 64 12 34 C5 62"))}},
        {"WordWrite_Two", WordsReq('N', 1, 100, 2, {0x000A, 0x0102}),
         {WriteFrame(Hex("01 10 00 64 00 02 04 00 0A 01 02 54 27"))}},
        {"WordWrite_Count0", WordsReq('N', 1, 0, 0, {}), {WriteFrame(Hex("01 10 00 00 00 00 00 09 50"))}},
        {"WordWrite_Station3_d", WordsReq('d', 3, 10, 3, {1, 2, 3}, OP_WRITE),
         {WriteFrame(Hex("03 10 A0 0A 00 03 06 00 01 00 02 00 03 1F E1"))}},
        {"WordWrite_j_AddressWraps", WordsReq('j', 2, 4096, 1, {1}), {WriteFrame(Hex("02 06 04 C0 00 01 49 35"))}},
        {"WordWrite_Count127_ByteCountFE", WordsReq('N', 1, 0, 127, Counting(640, 0x1100)),
         {WriteFrame(Multiple("01 10 00 00 00 7F FE", Counting(127, 0x1100)))}},
        {"WordWrite_Count128_ByteCount00", WordsReq('N', 1, 0, 128, Counting(640, 0x1100)),
         {WriteFrame(Multiple("01 10 00 00 00 80 00", Counting(128, 0x1100)))}},
        {"WordWrite_Count640", WordsReq('N', 1, 0, 640, Counting(640, 0x1100)), {WriteFrame(write640)}},
        {"WordWrite_Count641_ClampedTo640", WordsReq('N', 1, 0, 641, Counting(640, 0x1100)), {WriteFrame(write640)}},
        {"WordWrite_Count65535_ClampedTo640", WordsReq('N', 1, 0, 65535, Counting(640, 0x1100)),
         {WriteFrame(write640)}},
        {"WordWrite_Count700_Station2_j", WordsReq('j', 2, 4096, 700, Words640()), {WriteFrame([] {
             // The count of 700 is cut to 0x0280 in the frame. The address is 0xF4C0 + 4096 =
             // 0x104C0, of which 04C0 is sent.
             Bytes f = Hex("02 10 04 C0 02 80 00 00 0A 01 02");
             // The 638 words that remain after the first two, all zero.
             f.resize(f.size() + 1276, 0x00);
             // A literal CRC over the whole 1287 bytes, independent of the reference routine.
             const Bytes crc = Hex("72 BA");
             f.insert(f.end(), crc.begin(), crc.end());
             return f;
         }())}},
        {"WriteWords_N_SameAsWrite", WordsReq('N', 1, 100, 1, {0x1234}, OP_WRITEWORDS),
         {WriteFrame(Hex("01 06 00 64 12 34 C5 62"))}},
        {"WriteWords_BitLetterM_Base0", WordsReq('M', 1, 100, 1, {0x1234}, OP_WRITEWORDS),
         {WriteFrame(Hex("01 06 00 64 12 34 C5 62"))}},
        {"WriteWords_Byte0x85_Base0", WordsReq(0x85, 1, 100, 2, {0x000A, 0x0102}, OP_WRITEWORDS),
         {WriteFrame(Hex("01 10 00 64 00 02 04 00 0A 01 02 54 27"))}},
        {"WordWrite_AfterBlockRead_LeavesFrameaddrFramewords",
         After(Req('d', 1, 100, 70, OP_BLOCKREAD), WordsReq('N', 1, 100, 1, {0x1234})),
         {WriteFrame(Hex("01 06 00 64 12 34 C5 62"))}},

        // Bit read (function 01) and bit write (function 05).
        {"BitRead_X_0_2", Req('X', 1, 0, 2, OP_READ), {ReadFrame(Hex("01 01 50 00 00 20 2C D2"), 0, 4, 0)}},
        {"BitRead_M_8000", Req('M', 1, 8000, 1, OP_READ), {ReadFrame(Hex("01 01 1F 40 00 10 3B C6"), 0, 2, 8000)}},
        {"BitRead_M_7999", Req('M', 1, 7999, 1, OP_READ), {ReadFrame(Hex("01 01 1F 3F 00 10 0A 1E"), 0, 2, 7999)}},
        {"BitRead_Station2_M_100_4", Req('M', 2, 100, 4, OP_READ),
         {ReadFrame(Hex("02 01 00 64 00 40 7C 16"), 0, 8, 100)}},
        {"BitRead_C_Count0", Req('C', 1, 0, 0, OP_READ), {ReadFrame(Hex("01 01 E1 00 00 00 0A 36"), 0, 0, 0)}},
        {"BitRead_Y_16_125", Req('Y', 1, 16, 125, OP_READ), {ReadFrame(Hex("01 01 60 10 07 D0 20 63"), 0, 250, 16)}},
        {"BitRead_Count4096_QuantityWraps", Req('M', 1, 0, 4096, OP_READ),
         {ReadFrame(Sealed(Hex("01 01 00 00 00 00")), 0, 8192, 0)}},
        {"BitRead_C_AddressWraps", Req('C', 1, 8192, 1, OP_READ),
         {ReadFrame(Sealed(Hex("01 01 01 00 00 10")), 0, 2, 8192)}},
        {"BitRead_M_NegativeAddr", Req('M', 1, -5, 1, OP_READ), {ReadFrame(Sealed(Hex("01 01 FF FB 00 10")), 0, 2, -5)}},
        {"BitWrite_Y_On", BitReq('Y', 5, 1.0), {WriteFrame(Hex("01 05 60 05 FF 00 82 3B"))}},
        {"BitWrite_Y_Off", BitReq('Y', 5, 0.0), {WriteFrame(Hex("01 05 60 05 00 00 C3 CB"))}},
        {"BitWrite_Y_NegativeZeroIsOff", BitReq('Y', 5, -0.0), {WriteFrame(Hex("01 05 60 05 00 00 C3 CB"))}},
        {"BitWrite_p_On", BitReq('p', 3, 1.0), {WriteFrame(Hex("01 05 C0 83 FF 00 41 D2"))}},
        {"BitWrite_M_8000_On", BitReq('M', 8000, 1.0), {WriteFrame(Hex("01 05 1F 40 FF 00 8A 3A"))}},
        {"BitWrite_AfterBlockRead_LeavesFrameaddr", After(Req('d', 1, 100, 70, OP_BLOCKREAD), BitReq('Y', 5, 1.0)),
         {WriteFrame(Hex("01 05 60 05 FF 00 82 3B"))}},
        // No coil state: no frame, and nothing to send.
        {"BitWrite_Refused_0_5", BitReq('Y', 5, 0.5), {}},
        {"BitWrite_Refused_2", BitReq('Y', 5, 2.0), {}},
        {"BitWrite_Refused_Minus1", BitReq('Y', 5, -1.0), {}},
        {"BitWrite_Refused_0_999", BitReq('Y', 5, 0.999), {}},
        {"BitWrite_Refused_1e300", BitReq('Y', 5, 1e-300), {}},
        {"BitWrite_Refused_Infinity", BitReq('Y', 5, inf), {}},
        {"BitWrite_Refused_MinusInfinity", BitReq('Y', 5, -inf), {}},
        {"BitWrite_Refused_NaN", BitReq('Y', 5, nan), {}},
        {"BitWrite_Refused_AfterWordRead", After(Req('N', 1, 100, 10, OP_READ), BitReq('Y', 5, 0.5)), {}},

        // Block read: frames of at most 32 registers, 8 bytes apart.
        {"BlockRead_d_100_70", Req('d', 1, 100, 70, OP_BLOCKREAD), BlockRead70()},
        {"BlockRead_Count0", Req('N', 1, 0, 0, OP_BLOCKREAD), {}},
        {"BlockRead_Count1", Req('N', 1, 0, 1, OP_BLOCKREAD), {ReadFrame(Hex("01 03 00 00 00 01 84 0A"), 0, 2, 0, 1)}},
        {"BlockRead_Count32", Req('N', 1, 0, 32, OP_BLOCKREAD), BlockReadFrames(1, 0, 0, 32)},
        {"BlockRead_Count33", Req('N', 1, 0, 33, OP_BLOCKREAD), BlockReadFrames(1, 0, 0, 33)},
        {"BlockRead_Count639", Req('k', 4, 7, 639, OP_BLOCKREAD), BlockReadFrames(4, 0x29F0, 7, 639)},
        {"BlockRead_Count640", Req('k', 4, 7, 640, OP_BLOCKREAD), BlockReadFrames(4, 0x29F0, 7, 640)},
        {"BlockRead_Count641_ClampedTo640", Req('k', 4, 7, 641, OP_BLOCKREAD), BlockReadFrames(4, 0x29F0, 7, 640)},
        {"BlockRead_Count65535_ClampedTo640", Req('k', 4, 7, 65535, OP_BLOCKREAD), BlockReadFrames(4, 0x29F0, 7, 640)},
        {"BlockRead_BitLetterM_Base0", Req('M', 1, 100, 2, OP_BLOCKREAD),
         {ReadFrame(Sealed(Hex("01 03 00 64 00 02")), 0, 4, 100, 2)}},
        {"BlockRead_S_Base0", Req('S', 1, 100, 2, OP_BLOCKREAD), {ReadFrame(Sealed(Hex("01 03 00 64 00 02")), 0, 4, 100, 2)}},
        {"BlockRead_Byte0x90_Base0", Req(0x90, 1, 100, 2, OP_BLOCKREAD),
         {ReadFrame(Sealed(Hex("01 03 00 64 00 02")), 0, 4, 100, 2)}},
        {"BlockRead_AddressWrapsFrameaddrDoesNot", Req('N', 1, 65520, 64, OP_BLOCKREAD),
         {ReadFrame(Sealed(Hex("01 03 FF F0 00 20")), 0, 64, 65520, 32),
          ReadFrame(Sealed(Hex("01 03 00 10 00 20")), 8, 64, 65552, 32)}},
        {"BlockRead_NegativeAddr", Req('N', 1, -5, 1, OP_BLOCKREAD), {ReadFrame(Sealed(Hex("01 03 FF FB 00 01")), 0, 2, -5, 1)}},
        {"BlockRead_TwoFramesAfterFive_KeepsEntries2To4",
         After(Req('N', 1, 0, 160, OP_BLOCKREAD), Req('d', 1, 100, 64, OP_BLOCKREAD)), BlockReadFrames(1, 0xA000, 100, 64)},
        {"BlockRead_Count0_AfterBlockRead", After(Req('d', 1, 100, 70, OP_BLOCKREAD), Req('N', 1, 0, 0, OP_BLOCKREAD)), {}},

        // Block write: frames of at most 32 registers, 73 bytes apart.
        {"BlockWrite_OneFrame", RawBlockReq('N', ONEFRAMEBLOCK), OneFrameBlock()},
        {"BlockWrite_R_33_Stride", BlockReq('R', 33, 2, 16, OneToN(33)), StrideBlock()},
        {"BlockWrite_HighBytesOfBlockaddrIgnored", BlockReq('R', 33, 2, 0x12340010, OneToN(33)), StrideBlock()},
        {"BlockWrite_Bytes2And3Ignored", RawBlockReq('N', "00 03 12 34 01 00 00 00 64 34 12 78 56 BC 9A"),
         OneFrameBlock()},
        {"BlockWrite_Count0", BlockReq('N', 0, 1, 0, {}), {}},
        {"BlockWrite_Count3200", BlockReq('n', 3200, 9, 40000, Counting(3200, 0x0102)),
         BlockWriteFrames(9, 0x1AB0, 40000, Counting(3200, 0x0102))},
        {"BlockWrite_Count3201_Refused", BlockReq('N', 3201, 1, 0, Counting(3201, 0x0102)), {}},
        {"BlockWrite_Count65535_Refused", BlockReq('N', 65535, 1, 0, {}), {}},
        {"BlockWrite_Refused_AfterBlockRead", After(Req('d', 1, 100, 70, OP_BLOCKREAD), BlockReq('N', 3201, 1, 0, {})),
         {}},
        {"BlockWrite_BitLetterM_Base0", BlockReq('M', 1, 1, 100, {0x1234}),
         {WriteFrame(Sealed(Hex("01 10 00 64 00 01 02 12 34")))}},
        {"BlockWrite_S_Base0", BlockReq('S', 1, 1, 100, {0x1234}), {WriteFrame(Sealed(Hex("01 10 00 64 00 01 02 12 34")))}},
        {"BlockWrite_Byte0x85_Base0", BlockReq(0x85, 1, 1, 100, {0x1234}),
         {WriteFrame(Sealed(Hex("01 10 00 64 00 01 02 12 34")))}},
        {"BlockWrite_AfterBlockRead_LeavesFrameaddrFramewords",
         After(Req('d', 1, 100, 70, OP_BLOCKREAD), BlockReq('R', 33, 2, 16, OneToN(33))), StrideBlock()},
    };
    // Counts of a full frame, one more, and the 32-bit sum carrying past 0xFFFF.
    c.push_back({"BlockWrite_Count32_OneFullFrame", BlockReq('N', 32, 1, 0, Counting(32, 0x0102)),
                 BlockWriteFrames(1, 0, 0, Counting(32, 0x0102))});
    // The second frame carries a single word, 7 + 2 + 2 = 11 bytes, and still starts at offset 73.
    c.push_back({"BlockWrite_Count33_TwoFrames", BlockReq('N', 33, 1, 0, Counting(33, 0x0102)),
                 BlockWriteFrames(1, 0, 0, Counting(33, 0x0102))});
    // The sum is already past 0xFFFF for the first frame, so both addresses, 0078 and 0098, are
    // wrapped ones.
    c.push_back({"BlockWrite_AddressWraps", BlockReq('j', 64, 1, 3000, Counting(64, 0x0102)),
                 BlockWriteFrames(1, 0xF4C0, 3000, Counting(64, 0x0102))});
    return c;
}

// GoogleTest finds this through the argument's namespace, so it must stay beside BuildCase.
// Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; each table row arrives through GetParam.
class Build : public ::testing::TestWithParam<BuildCase> {};

// One way to prepare the store: the byte that fills it and how far its regions are shifted off
// alignment.
struct Fill {
    std::uint8_t byte;
    std::size_t misalign;
};
// A stray write stays hidden if it happens to store the fill byte. With three different fills no
// single value can match them all, and the shifts of 1 and 3 bytes make code that relies on
// aligned fields show itself.
constexpr Fill FILLS[] = {{testhost::MARK, 1}, {0x00, 0}, {0xFF, 3}};

TEST_P(Build, WritesItsFramesAndPlanAndNothingElse) {
    const BuildCase& c = GetParam();
    for (const Fill& f : FILLS) {
        Host h(f.misalign);
        // Must come before the setup, or it would wipe the request. It also covers whatever the
        // host's construction put into the store.
        std::fill(h.store.begin(), h.store.end(), f.byte);
        c.setup(h);
        // Taken after the setup and before the build, so it starts from the exact bytes the build
        // will see. Plan then applies the expected frames, and everything else has to stay as it
        // was.
        ref::Model expected(h);
        expected.Plan(c.frames);
        // Zero is expected for refused requests as well. A refusal shows in the plan, not in the
        // return value.
        ASSERT_EQ(h.Call(), 0);
        // An empty string means that the stores agree. The check on it is not fatal, so the
        // remaining fills still run and show whether a difference depends on the fill or the
        // alignment.
        const std::string diff = ref::Diff(h, expected);
        EXPECT_TRUE(diff.empty()) << "store filled with " << testhost::ToHex(&f.byte, 1) << ", regions "
                                  << f.misalign << " bytes off alignment; bytes that differ from the "
                                  << c.frames.size() << " expected frame(s) and plan:" << diff;
    }
}

// Uses the case name as the test suffix in place of a running index, so a single case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Frames, Build, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BuildCase>& p) { return p.param.name; });

// The reference CRC that the generated cases use must itself be right.
TEST(ReferenceCrc, MatchesTheCheckValueAndAHandCheckedFrame) {
    // The nine digits are the customary check input for CRCs, and 0x4B37 is the published result
    // for the Modbus variant.
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ref::Crc(digits), 0x4B37);
    // Also fixes the byte order: the CRC value 0x149F is appended as 9F 14, low byte first.
    EXPECT_EQ(Sealed(Hex("01 03 70 64 00 02")), Hex("01 03 70 64 00 02 9F 14"));
}

// The full plan of 100 frames ends exactly at the end of a 7300-byte buffer.
TEST(BlockWrite, Of3200WordsEndsAtByte7299) {
    Host h;
    // Station, address and count are left at zero here; the block supplies station 1, start 0 and
    // 3200 words.
    h.Request('N', 0, 0, 0, OP_BLOCKWRITE);
    h.SetBlock(3200, 1, 0, Counting(3200, 0x0102));
    ASSERT_EQ(h.Call(), 0);
    ASSERT_EQ(h.FrameNum(), 100u);
    // 99 full frames of 73 bytes come before it: 99 * 73 = 7227. As 3200 is a multiple of 32, the
    // last frame is full too and ends at 7227 + 73 = 7300.
    EXPECT_EQ(h.SendOff(99), 7227u);
    EXPECT_EQ(h.SendLen(99), 73u);
    EXPECT_EQ(h.SendOff(99) + h.SendLen(99), 7300u);
}

}  // namespace
