/*
 * Turns a fixed table of operations into ready-to-run fixtures. For each one, MakeFixture fills a
 * request record and buffers, lets the driver build its frames through the shared binding, and
 * then reads the resulting plan back out of the record. The plan is checked against the table's
 * frame and byte counts, and the frames against the table CRC, before good replies are made from
 * the frames themselves. A mismatch ends the program through Fail, so a returned fixture has
 * passed these checks.
 */
#include "cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tablecrc.h"

namespace bench {

namespace {

constexpr std::uint8_t STATION = 1;
constexpr std::int32_t ELEMENT = 100;

// Reply lengths: station, function, byte count, data, CRC for reads; an
// 8-byte echo for writes. 125 registers or 2000 coils is the most one Modbus
// RTU reply can carry (a 256-byte frame).
constexpr unsigned READ125_REPLY = 3 + 250 + 2;
constexpr unsigned BLOCK32_REPLY = 3 + 64 + 2;
constexpr unsigned ECHO = 8;
constexpr unsigned READFRAME = 8;
constexpr unsigned BLOCKFRAME = 7 + 64 + 2;

// Copies the two bytes out because off need not be aligned for a 16-bit load; the value is taken
// in the host's own byte order.
unsigned U16At(const Bytes& rec, unsigned off) {
    std::uint16_t v;
    std::memcpy(&v, rec.data() + off, 2);
    return v;
}

}  // namespace

void Fail(const std::string& what) {
    std::fprintf(stderr, "plcrtu_bench: %s\n", what.c_str());
    std::exit(1);
}

const std::vector<Operation>& Cases() {
    // Static, because each Fixture keeps a pointer to its entry. Block operations are split into
    // 32-word frames: 70 words make 32 + 32 + 6, so the replies total 69 + 69 + 17 = 155 bytes.
    static const std::vector<Operation> cases = {
        {"word_read_125", "word read, 125 words", OP_READ, 'd', 125, 0, 1, READFRAME, READ125_REPLY},
        {"word_write_1", "word write, 1 word (fn 06)", OP_WRITE, 'd', 1, 0, 1, 8, ECHO},
        {"word_write_123", "word write, 123 words", OP_WRITE, 'd', 123, 0, 1, 9 + 246, ECHO},
        {"word_write_640", "word write, 640 words", OP_WRITE, 'd', 640, 0, 1, 9 + 1280, ECHO},
        {"bit_read_125", "bit read, 125 x 16 bits", OP_READ, 'M', 125, 0, 1, READFRAME, READ125_REPLY},
        {"bit_write", "bit write", OP_WRITE, 'Y', 0, 1.0, 1, 8, ECHO},
        {"block_read_32", "block read, 32 words", OP_BLOCKREAD, 'd', 32, 0, 1, READFRAME, BLOCK32_REPLY},
        {"block_read_70", "block read, 70 words", OP_BLOCKREAD, 'd', 70, 0, 3, 3 * READFRAME,
         2 * BLOCK32_REPLY + 3 + 12 + 2},
        {"block_read_640", "block read, 640 words", OP_BLOCKREAD, 'd', 640, 0, 20, 20 * READFRAME,
         20 * BLOCK32_REPLY},
        {"block_write_32", "block write, 32 words", OP_BLOCKWRITE, 'd', 32, 0, 1, BLOCKFRAME, ECHO},
        {"block_write_3200", "block write, 3200 words", OP_BLOCKWRITE, 'd', 3200, 0, 100, 100 * BLOCKFRAME,
         100 * ECHO},
    };
    return cases;
}

Bytes ReadReply(std::uint8_t station, std::uint8_t function, unsigned recvlen) {
    Bytes r(recvlen);
    // Five bytes of a read reply are not data: three of header and two of CRC. A 255-byte reply
    // therefore announces 250.
    const std::uint8_t head[3] = {station, function, static_cast<std::uint8_t>(recvlen - 5)};
    // The pattern has period three, so byte k equals byte k + 3 and moving the data down over the
    // header changes nothing. The last two bytes are left for the CRC.
    for (unsigned k = 0; k + 2 < recvlen; ++k) r[k] = head[k % 3];
    const std::uint16_t crc = TableCrc(r.data(), recvlen - 2);
    r[recvlen - 2] = static_cast<std::uint8_t>(crc);
    r[recvlen - 1] = static_cast<std::uint8_t>(crc >> 8);
    return r;
}

Bytes EchoReply(const std::uint8_t* request) {
    Bytes r(request, request + 6);
    const std::uint16_t crc = TableCrc(r.data(), 6);
    // The CRC goes low byte first, as in ReadReply and in the frame check of MakeFixture.
    r.push_back(static_cast<std::uint8_t>(crc));
    r.push_back(static_cast<std::uint8_t>(crc >> 8));
    return r;
}

unsigned TotalLen(const std::vector<Run>& runs) {
    unsigned n = 0;
    for (const Run& r : runs) n += r.len;
    return n;
}

Fixture MakeFixture(const Operation& s) {
    const std::string name = s.key;
    Fixture f;
    f.operation = &s;
    f.rec.assign(PLCREQUEST_MINSIZE, 0);
    f.send.assign(SENDBUF_MINSIZE, 0);
    f.block.assign(BLOCKBUF_SIZE(MAXBLOCKWORDS), 0);

    std::uint8_t* rec = f.rec.data();
    rec[REQ_OFF_AREA] = s.area;
    rec[REQ_OFF_STATION] = STATION;
    // Record fields are stored in host byte order, unlike the block header below, which is written
    // high byte first.
    std::memcpy(rec + REQ_OFF_ADDR, &ELEMENT, 4);
    std::memcpy(rec + REQ_OFF_COUNT, &s.count, 2);
    std::memcpy(rec + REQ_OFF_BITVALUE, &s.bitvalue, 8);
    rec[REQ_OFF_OPCODE] = s.opcode;
    // Distinct words, so that a frame of zeros would not pass for a good one.
    for (unsigned k = 0; k < MAXWORDS; ++k) {
        // Low byte first: word 300 becomes 0x2C, 0x11.
        rec[REQ_OFF_WRITEDATA + 2 * k] = static_cast<std::uint8_t>(k);
        rec[REQ_OFF_WRITEDATA + 2 * k + 1] = static_cast<std::uint8_t>(0x10 + k / 256);
    }
    if (s.opcode == OP_BLOCKWRITE) {
        std::uint8_t* b = f.block.data();
        // For 3200 words (0x0C80) these two bytes are 0x0C and 0x80.
        b[BLOCK_OFF_COUNT] = static_cast<std::uint8_t>(s.count >> 8);
        b[BLOCK_OFF_COUNT + 1] = static_cast<std::uint8_t>(s.count);
        b[BLOCK_OFF_STATION] = STATION;
        for (int i = 0; i < 4; ++i)
            b[BLOCK_OFF_ADDR + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(ELEMENT) >> (24 - 8 * i));
        for (unsigned k = 0; k < s.count; ++k) {
            b[BLOCK_OFF_DATA + 2 * k] = static_cast<std::uint8_t>(k);
            b[BLOCK_OFF_DATA + 2 * k + 1] = static_cast<std::uint8_t>(0x20 + k / 256);
        }
    }

    // Must be set before the call, since Bind hands out whatever it holds. Building needs no
    // receive buffer, so that pointer stays null.
    binding = {f.send.data(), rec, nullptr, f.block.data()};
    LoadDriver()(Bind);

    const unsigned framenum = U16At(f.rec, REQ_OFF_FRAMENUM);
    // Checked before the loop, which uses framenum to index the plan arrays in the record.
    if (framenum != s.frames)
        Fail(name + ": the driver planned " + std::to_string(framenum) + " frames, expected " +
             std::to_string(s.frames));
    unsigned sendbytes = 0, replybytes = 0;
    for (unsigned i = 0; i < framenum; ++i) {
        FramePlan p{U16At(f.rec, REQ_OFF_SENDOFF + 2 * i), U16At(f.rec, REQ_OFF_SENDLEN + 2 * i),
                    U16At(f.rec, REQ_OFF_RECVLEN + 2 * i), U16At(f.rec, REQ_OFF_DATAOFF + 2 * i),
                    U16At(f.rec, REQ_OFF_DATALEN + 2 * i)};
        f.plan.push_back(p);
        sendbytes += p.sendlen;
        replybytes += p.recvlen;
        const std::uint8_t* frame = f.send.data() + p.sendoff;
        const std::uint16_t crc = TableCrc(frame, p.sendlen - 2);
        if (frame[p.sendlen - 2] != static_cast<std::uint8_t>(crc) ||
            frame[p.sendlen - 1] != static_cast<std::uint8_t>(crc >> 8))
            Fail(name + ": frame " + std::to_string(i + 1) + " does not end in the CRC of its bytes");
        // A data length of zero marks a write, whose reply is an echo.
        const bool read = p.datalen != 0;
        if (read && (p.dataoff != 3 || p.datalen + 5 != p.recvlen))
            Fail(name + ": frame " + std::to_string(i + 1) + " plans a read reply of an odd shape");
        f.replies.push_back(read ? ReadReply(frame[0], frame[1], p.recvlen) : EchoReply(frame));
        // ReadReply always returns recvlen bytes, so only an echo, fixed at 8, can fail here.
        if (f.replies.back().size() != p.recvlen)
            Fail(name + ": frame " + std::to_string(i + 1) + " expects a " + std::to_string(p.recvlen) +
                 "-byte reply to a write");
    }
    if (sendbytes != s.sendbytes || replybytes != s.replybytes)
        Fail(name + ": the plan sends " + std::to_string(sendbytes) + " and expects " + std::to_string(replybytes) +
             " bytes, not " + std::to_string(s.sendbytes) + " and " + std::to_string(s.replybytes));

    // The runs below point into this copy, so rebuilding into send leaves them alone. Moving the
    // Fixture keeps those pointers valid; a copy's runs would still point into the original.
    f.framecopy = f.send;
    for (unsigned i = 0; i < framenum; ++i) {
        f.sealed.push_back({f.framecopy.data() + f.plan[i].sendoff, f.plan[i].sendlen - 2});
        f.checked.push_back({f.replies[i].data(), f.plan[i].recvlen - 2});
    }
    return f;
}

}  // namespace bench
