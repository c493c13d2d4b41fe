// The RTU framing of the gateway's front: what a buffer of a client's bytes
// holds at its start, a whole request, not yet one, or one to drop.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/front/framing.h"
#include "host/modbus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes its own copy, so the caller can pass a literal. The CRC covers the bytes given and goes at
// the end.
Bytes WithCrc(Bytes b) {
    plchost::modbus::AppendCrc(b);
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case gives a buffer, the expected verdict and what must be left in the buffer. Function 2B
// has no length known to the framing, so only a good CRC marks its end: without one it waits for
// more, where a read of full length is dropped.
TEST(RtuFraming, AWholeFrameIsTakenTooFewBytesAreNoFailureABadCrcIsDropped) {
    const Bytes read = WithCrc({7, 0x03, 0x00, 0x64, 0x00, 0x02});
    const Bytes write16 = WithCrc({7, 0x10, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x12, 0x34});
    const Bytes unserved = WithCrc({7, 0x2B, 0x0E, 0x01, 0x00});  // device identification
    Bytes damaged = read;
    // The address goes from 0x64 to 0x65 while the CRC stays that of the old bytes.
    damaged[3] ^= 0x01;
    const struct {
        const char* name;
        Bytes in;
        plcgw::RtuTake take;
        Bytes pdu;   // with take frame
        Bytes left;  // what stays in the buffer
    } cases[] = {
        {"nothing", {}, plcgw::RtuTake::needmore, {}, {}},
        {"a station alone", {7}, plcgw::RtuTake::needmore, {}, {7}},
        {"a read short of its CRC", Bytes(read.begin(), read.end() - 1), plcgw::RtuTake::needmore, {},
         Bytes(read.begin(), read.end() - 1)},
        {"function 16 before its byte count", Bytes(write16.begin(), write16.begin() + 6), plcgw::RtuTake::needmore,
         {}, Bytes(write16.begin(), write16.begin() + 6)},
        {"a read and the next frame's start", Cat(read, {7, 0x03}), plcgw::RtuTake::frame,
         {0x03, 0x00, 0x64, 0x00, 0x02}, {7, 0x03}},
        {"function 16 whole", write16, plcgw::RtuTake::frame, {0x10, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x12, 0x34}, {}},
        {"a function not served, its CRC good", unserved, plcgw::RtuTake::frame, {0x2B, 0x0E, 0x01, 0x00}, {}},
        {"a function not served, its CRC not yet good", Bytes(unserved.begin(), unserved.end() - 1),
         plcgw::RtuTake::needmore, {}, Bytes(unserved.begin(), unserved.end() - 1)},
        {"a bad CRC and what follows", Cat(damaged, read), plcgw::RtuTake::dropped, {}, {}},
    };
    for (const auto& c : cases) {
        // A copy, because TakeRtuFrame removes what it takes from the buffer it is given.
        Bytes in = c.in, pdu;
        std::uint8_t unit = 0;
        plchost::Error dropped;
        EXPECT_EQ(plcgw::TakeRtuFrame(in, unit, pdu, dropped), c.take) << c.name;
        // After a drop nothing is left, not even the good read behind the damaged one. When more
        // bytes are needed, the buffer must stay untouched.
        EXPECT_EQ(in, c.left) << c.name;
        if (c.take == plcgw::RtuTake::frame) {
            EXPECT_EQ(unit, 7) << c.name;
            EXPECT_EQ(pdu, c.pdu) << c.name;
        }
        if (c.take == plcgw::RtuTake::dropped) {
            EXPECT_EQ(dropped.kind, plchost::Kind::crc) << c.name;
            EXPECT_EQ(dropped.station, 7) << c.name;
            // The text shows the damaged frame's bytes in hex.
            EXPECT_NE(dropped.text.find(plchost::Hex(damaged)), std::string::npos) << dropped.text;
        } else {
            // Too few bytes is the normal state between two reads of a client, so it must not set
            // an error.
            EXPECT_TRUE(dropped.ok()) << c.name << ": " << dropped.text;
        }
    }
}

}  // namespace
