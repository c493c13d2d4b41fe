// The one check of a line's speed and framing, which the config file, the
// tool's options and the C interface's line string all call: the rates the
// transports can set and nothing near them, parity letters as written.
#include <gtest/gtest.h>

#include <string>

#include "host/line/line_description.h"

namespace {

using plchost::BaudList;
using plchost::CheckBaud;
using plchost::CheckParity;

TEST(LineDescription, BaudRates) {
    const struct {
        unsigned long long baud;
        bool ok;
    } cases[] = {
        {1200, true},    {9600, true},     {19200, true},   {115200, true},
        {921600, true},  {0, false},       {1199, false},   {1201, false},
        {14400, false},  {12345, false},   {1000000, false}, {1843200, false},
        // Wide values that wrap to a good rate in 32 bits.
        {(1ull << 32) + 9600, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(CheckBaud(c.baud, why), c.ok) << c.baud;
        if (!c.ok) {
            EXPECT_EQ(why, "expected one of " + BaudList()) << c.baud;
        }
    }
    EXPECT_EQ(BaudList(), "1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600");
}

TEST(LineDescription, Parity) {
    for (const char* good : {"N", "E", "O"}) {
        std::string why;
        EXPECT_TRUE(CheckParity(good, why)) << good;
    }
    for (const char* bad : {"", "n", "e", "M", "S", "NE", "None", "N "}) {
        std::string why;
        EXPECT_FALSE(CheckParity(bad, why)) << '\'' << bad << '\'';
        EXPECT_EQ(why, "expected N, E or O");
    }
}

}  // namespace
