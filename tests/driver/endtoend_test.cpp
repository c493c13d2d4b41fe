// Whole transactions: build, send every planned frame to a small simulated
// controller, hand its reply back with OP_CHECK, and gather the data by
// frameaddr. The controller parses the request bytes itself and answers from
// its own registers and coils, with the table-driven reference CRC, so a
// frame that says something other than what the host asked for shows up as
// wrong data or a wrong register written.
#include <gtest/gtest.h>

#include <algorithm>

#include "reference.h"

namespace {

using testhost::Bytes;
using testhost::Host;
using testhost::ToHex;
using Words = std::vector<std::uint16_t>;

// Joins two bytes with the high one first, so 12 34 reads as 0x1234. There is no bounds check: the
// caller must know that b holds at + 2 bytes.
unsigned Be16(const Bytes& b, std::size_t at) { return static_cast<unsigned>(b[at] << 8 | b[at + 1]); }

// A full 16-bit address space of registers and coils, so every address a frame can carry has an
// entry. State lasts for the object's lifetime, which lets a test write through one frame and
// inspect the result afterwards.
struct Controller {
    std::uint8_t station = 1;
    Words regs = Words(65536);
    Bytes coils = Bytes(65536);

    Controller() {
        for (unsigned a = 0; a < 65536; ++a) {
            // The multiplier is odd, so no two registers start with the same value and a read from
            // a wrong address cannot match by chance. Register 0 holds 0x1234 and register 1 holds
            // 0xB06B.
            regs[a] = static_cast<std::uint16_t>(a * 40503u + 0x1234u);
            // Keeps the top bit of a 32-bit product, which is 0 or 1. Coils 0 to 3 start as 0, 1,
            // 0, 1.
            coils[a] = static_cast<std::uint8_t>((a * 2654435761u) >> 31);
        }
    }

    // The reply to one request frame, or an empty one (and a test failure)
    // for a request that a controller would not answer.
    Bytes Answer(const Bytes& req) {
        // The size test comes first because the CRC expression indexes from the end of the frame.
        // Eight bytes are station, function, two 16-bit fields and the CRC, which travels low byte
        // first.
        if (req.size() < 8 || ref::Crc(req.data(), req.size() - 2) != (req[req.size() - 2] | req[req.size() - 1] << 8)) {
            ADD_FAILURE() << "request with a bad CRC: " << ToHex(req);
            return {};
        }
        if (req[0] != station) {
            ADD_FAILURE() << "request for station " << unsigned(req[0]) << ": " << ToHex(req);
            return {};
        }
        // The meaning of field depends on the function: a quantity for 01, 03 and 10, the value to
        // store for 05 and 06.
        const unsigned fc = req[1], addr = Be16(req, 2), field = Be16(req, 4);
        Bytes out = {station, req[1]};
        switch (fc) {
            case 0x03:
                out.push_back(static_cast<std::uint8_t>(2 * field));
                for (unsigned j = 0; j < field; ++j) {
                    // The mask makes a run that passes register 65535 continue at register 0.
                    const std::uint16_t v = regs[(addr + j) & 0xFFFF];
                    out.push_back(static_cast<std::uint8_t>(v >> 8));
                    out.push_back(static_cast<std::uint8_t>(v));
                }
                return ref::Sealed(out);
            case 0x01: {
                // Rounds up to whole bytes: 16 coils need 2 bytes, 17 would need 3. The resize
                // below zeroes them, so the loop has to set bits for coils that are on and nothing
                // else.
                const unsigned nbytes = (field + 7) / 8;
                out.push_back(static_cast<std::uint8_t>(nbytes));
                out.resize(3 + nbytes, 0);
                // The first coil lands in the lowest bit of the first data byte. Coil 10 of a
                // request goes to out[4], bit 2.
                for (unsigned j = 0; j < field; ++j)
                    if (coils[(addr + j) & 0xFFFF]) out[3 + j / 8] = static_cast<std::uint8_t>(out[3 + j / 8] | 1u << (j % 8));
                return ref::Sealed(out);
            }
            case 0x05:
                if (field != 0xFF00 && field != 0x0000) {
                    ADD_FAILURE() << "coil value " << field << " is neither on nor off: " << ToHex(req);
                    return {};
                }
                // Stores 1 or 0, the same two values the constructor uses. The reply to a single
                // write is the request itself, CRC included.
                coils[addr] = field == 0xFF00;
                return req;
            case 0x06: regs[addr] = static_cast<std::uint16_t>(field); return req;
            // A frame is 7 head bytes, two per register and 2 of CRC, so 640 registers make 1289
            // bytes. The length is checked before the loop below reads the words, which keeps Be16
            // inside the request.
            case 0x10:
                // The byte count carries only the low 8 bits of twice the quantity.
                if (req.size() != 9 + 2 * field || req[6] != static_cast<std::uint8_t>(2 * field)) {
                    ADD_FAILURE() << "function 16 of " << field << " registers is " << req.size() << " bytes long";
                    return {};
                }
                for (unsigned j = 0; j < field; ++j) regs[(addr + j) & 0xFFFF] = static_cast<std::uint16_t>(Be16(req, 7 + 2 * j));
                // Confirms station, function, start address and quantity under a fresh CRC, 8
                // bytes however many registers were written.
                return ref::Sealed(Bytes(req.begin(), req.begin() + 6));
            default: ADD_FAILURE() << "unexpected function " << fc; return {};
        }
    }
};

// What one answered frame yielded: the element number the plan gives it and the bytes left after
// the check. A write leaves data empty.
struct Reply {
    std::int32_t frameaddr;
    Bytes data;
};

// Builds, then runs the plan: every frame answered and checked in order.
std::vector<Reply> Transact(Host& h, Controller& c) {
    std::vector<Reply> got;
    // This function returns a value, so it cannot use the ASSERT macros. It records failures with
    // ADD_FAILURE, and when a frame goes wrong it returns the replies gathered so far, which
    // leaves the caller's size check to fail too.
    if (h.Call() != 0) ADD_FAILURE() << "build returned nonzero";
    const unsigned frames = h.FrameNum();
    for (unsigned i = 0; i < frames; ++i) {
        const Bytes reply = c.Answer(h.Frame(i));
        // Also stops the run when Answer gave up and returned an empty reply, since the plan
        // expects bytes for a frame.
        if (reply.size() != h.RecvLen(i)) {
            ADD_FAILURE() << "frame " << i << ": the reply is " << reply.size() << " bytes, the plan expects "
                          << h.RecvLen(i);
            return got;
        }
        // Each reply is placed at the start of the one receive buffer, overwriting the previous
        // one.
        std::copy(reply.begin(), reply.end(), h.recv);
        // The check counts frames from 1, while Frame, RecvLen, FrameAddr and DataLen count from
        // 0.
        EXPECT_EQ(h.Check(i + 1), 0);
        if (h.RecvOk() != 1) {
            ADD_FAILURE() << "frame " << i << ": recvok " << h.RecvOk() << " for the reply " << ToHex(reply);
            return got;
        }
        // Copied out before the next reply overwrites recv. The data is read from offset 0, so the
        // check must have removed the reply's head by now.
        got.push_back({h.FrameAddr(i), Bytes(h.recv, h.recv + h.DataLen(i))});
    }
    return got;
}

// Registers gathered by frameaddr against the controller's, area base added.
void ExpectRegisters(const std::vector<Reply>& got, const Controller& c, std::uint16_t base, std::int32_t addr,
                     unsigned count) {
    // Runs on across replies, so it is the index of the next element expected overall.
    unsigned seen = 0;
    for (const Reply& r : got) {
        for (unsigned j = 0; 2 * j < r.data.size(); ++j, ++seen) {
            const std::int32_t element = r.frameaddr + static_cast<std::int32_t>(j);
            // For 70 words from element 100 the third reply starts with seen at 64 and must carry
            // frameaddr 164. A gap, a repeat or swapped frames break this equality.
            ASSERT_EQ(element, addr + static_cast<std::int32_t>(seen)) << "frames out of order";
            // Element numbers are signed and unwrapped; the register address is the low 16 bits of
            // the sum. Element -3 with base 0 is register 65533.
            const unsigned modbus = (static_cast<std::uint32_t>(element) + base) & 0xFFFF;
            ASSERT_EQ(Be16(r.data, 2 * j), c.regs[modbus]) << "element " << element;
        }
    }
    // Catches data that ends early, which the loop alone would accept.
    EXPECT_EQ(seen, count);
}

// Checks just the registers that should have changed. A failed ASSERT leaves this helper, not the
// calling test.
void ExpectWritten(const Controller& c, std::uint16_t base, std::int32_t addr, const Words& words) {
    for (unsigned k = 0; k < words.size(); ++k) {
        const unsigned modbus = (static_cast<std::uint32_t>(addr) + base + k) & 0xFFFF;
        ASSERT_EQ(c.regs[modbus], words[k]) << "word " << k << " at register " << modbus;
    }
}

// Successive words differ by an odd step that changes both bytes, so shifted data is noticed. Seed
// 7 starts 0x00D9, 0x09E0.
Words Pattern(unsigned n, unsigned seed) {
    Words w(n);
    for (unsigned k = 0; k < n; ++k) w[k] = static_cast<std::uint16_t>(seed * 31u + k * 0x0907u);
    return w;
}

// One request of the end-to-end tables: an area, the Modbus address of its
// element 0, the first element and the count.
struct AreaCase {
    std::uint8_t area;
    std::uint16_t base;
    std::int32_t addr;
    std::uint16_t count;
};

TEST(EndToEnd, WordRead) {
    // The last two rows wrap: area j at 2900 starts at register 20, and the six words from element
    // -3 run from register 65533 to register 2.
    const AreaCase reads[] = {{'P', 0x7000, 100, 2}, {'N', 0, 100, 10}, {'j', 0xF4C0, 2900, 125}, {'N', 0, -3, 6}};
    for (const auto& r : reads) {
        Host h;
        Controller c;
        h.Request(r.area, 1, r.addr, r.count, OP_READ);
        const auto got = Transact(h, c);
        ASSERT_EQ(got.size(), 1u);
        ExpectRegisters(got, c, r.base, r.addr, r.count);
    }
}

// The frames column is the clamped count divided by 32, rounded up: 70 words need 32 + 32 + 6, and
// 700 are cut to 640, which is 20 frames. The row for j at 2800 crosses register 65535 inside its
// third frame.
TEST(EndToEnd, BlockReadOf70And640Words) {
    const struct {
        std::uint8_t area;
        std::uint16_t base;
        std::int32_t addr;
        std::uint16_t count;
        unsigned frames;
    } reads[] = {{'d', 0xA000, 100, 70, 3}, {'k', 0x29F0, 7, 640, 20}, {'j', 0xF4C0, 2800, 640, 20},
                 {'N', 0, 0, 700, 20}};
    for (const auto& r : reads) {
        Host h;
        Controller c;
        h.Request(r.area, 1, r.addr, r.count, OP_BLOCKREAD);
        const auto got = Transact(h, c);
        ASSERT_EQ(got.size(), r.frames);
        ExpectRegisters(got, c, r.base, r.addr, std::min<unsigned>(r.count, 640));
    }
}

TEST(EndToEnd, WordWrite) {
    // One word goes out as function 06, the other counts as function 16. With 640 words the byte
    // count is 1280, sent as 0.
    const AreaCase writes[] = {{'N', 0, 100, 1}, {'d', 0xA000, 10, 3}, {'s', 0x6000, 1000, 640}, {'j', 0xF4C0, 4000, 200}};
    for (const auto& w : writes) {
        Host h;
        Controller c;
        const Words words = Pattern(w.count, w.count);
        h.Request(w.area, 1, w.addr, w.count, OP_WRITE);
        h.SetWords(words);
        const auto got = Transact(h, c);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].data.empty());
        ExpectWritten(c, w.base, w.addr, words);
    }
}

// Only the first 640 words go out; the register behind them is untouched.
TEST(EndToEnd, WordWriteOf700WordsWrites640) {
    Host h;
    Controller c;
    // Read before the transaction, since afterwards there would be no earlier value to compare
    // with.
    const std::uint16_t untouched = c.regs[0x6000 + 640];
    const Words words = Pattern(640, 7);
    h.Request('s', 1, 0, 700, OP_WRITE);
    h.SetWords(words);
    ASSERT_EQ(Transact(h, c).size(), 1u);
    ExpectWritten(c, 0x6000, 0, words);
    EXPECT_EQ(c.regs[0x6000 + 640], untouched);
}

TEST(EndToEnd, BitRead) {
    // The count is in 16-bit words, so 125 asks for 2000 coils and returns 250 bytes.
    const AreaCase reads[] = {{'M', 0, 8000, 2}, {'C', 0xE100, 100, 3}, {'X', 0x5000, 0, 125}, {'r', 0x4100, 5, 1}};
    for (const auto& r : reads) {
        Host h;
        Controller c;
        h.Request(r.area, 1, r.addr, r.count, OP_READ);
        const auto got = Transact(h, c);
        ASSERT_EQ(got.size(), 1u);
        // Fatal, because the loop below indexes 16 bits per word and would run past shorter data.
        ASSERT_EQ(got[0].data.size(), 2u * r.count);
        EXPECT_EQ(got[0].frameaddr, r.addr);
        for (unsigned j = 0; j < 16u * r.count; ++j) {
            const unsigned coil = (static_cast<std::uint32_t>(r.addr) + r.base + j) & 0xFFFF;
            ASSERT_EQ((got[0].data[j / 8] >> (j % 8)) & 1u, c.coils[coil]) << "bit " << j << " of area " << r.area;
        }
    }
}

TEST(EndToEnd, BitWriteOnThenOff) {
    Host h;
    Controller c;
    // One controller serves all four writes, so from the second on each must flip the coil the
    // last one left. Negative zero compares equal to zero and switches it off.
    for (double value : {1.0, 0.0, 1.0, -0.0}) {
        h.Request('p', 1, 3, 0, OP_WRITE);
        h.SetBitValue(value);
        ASSERT_EQ(Transact(h, c).size(), 1u);
        EXPECT_EQ(c.coils[0xC083], value == 1.0 ? 1 : 0) << "after writing " << value;
    }
}

TEST(EndToEnd, BlockWriteOf33And3200Words) {
    // The request carries station 0x55 and zero for address and count. The controller answers just
    // its own station, so a frame built from those fields instead of the block fails.
    const struct {
        std::uint8_t area;
        std::uint16_t base;
        std::uint32_t addr;
        std::uint16_t count;
        std::uint8_t station;
    } writes[] = {{'R', 0x5000, 16, 33, 2}, {'n', 0x1AB0, 40000, 3200, 9}, {'N', 0, 0, 3200, 1}};
    for (const auto& w : writes) {
        Host h;
        Controller c;
        c.station = w.station;
        const Words words = Pattern(w.count, w.station);
        h.Request(w.area, 0x55, 0, 0, OP_BLOCKWRITE);
        h.SetBlock(w.count, w.station, w.addr, words);
        const auto got = Transact(h, c);
        // Rounds up to frames of 32 words: 33 words take 2, 3200 take 100.
        ASSERT_EQ(got.size(), (w.count + 31u) / 32u);
        ExpectWritten(c, w.base, static_cast<std::int32_t>(w.addr), words);
    }
}

}  // namespace
