/*
 * Runs one word read through the driver as a quick end-to-end check.
 */
#include <gtest/gtest.h>

#include "testhost.h"

using testhost::Hex;
using testhost::Host;

TEST(Smoke, WordReadOfTheOverview) {
    Host h;
    h.Request('N', 1, 100, 10, OP_READ);
    EXPECT_EQ(h.Call(), 0);
    ASSERT_EQ(h.FrameNum(), 1u);
    EXPECT_EQ(h.Frame(0), Hex("01 03 00 64 00 0A 84 12"));
    // Ten words are 20 data bytes, plus 5 around them.
    EXPECT_EQ(h.RecvLen(0), 25u);
}
