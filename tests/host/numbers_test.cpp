// The host's number and station-list readers: the whole text or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/numbers.h"

namespace {

TEST(Numbers, DecimalTakesDigitsOnlyUpToItsMaximum) {
    unsigned long long v = 0;
    EXPECT_TRUE(plchost::ParseDecimal("247", 247, v));
    EXPECT_EQ(v, 247u);
    // Leading zeros do not switch to octal or count against the maximum: 007 reads as 7.
    EXPECT_TRUE(plchost::ParseDecimal("007", 247, v));
    EXPECT_EQ(v, 7u);
    // 248 is one past the inclusive maximum, and the last text has more digits than 64 bits hold,
    // so it must fail rather than wrap to a small number.
    for (const char* bad : {"", "248", "-1", "+1", " 1", "1 ", "1x", "0x10", "99999999999999999999999"})
        EXPECT_FALSE(plchost::ParseDecimal(bad, 247, v)) << bad;
}

TEST(Numbers, RealTakesFiniteDecimalsOnly) {
    const struct {
        const char* text;
        double value;
    } good[] = {{"0.5", 0.5}, {"-2", -2}, {"+3.25", 3.25}, {"1e3", 1000}, {"1E-2", 0.01}};
    for (const auto& g : good) {
        double v = 0;
        EXPECT_TRUE(plchost::ParseReal(g.text, v)) << g.text;
        EXPECT_DOUBLE_EQ(v, g.value) << g.text;
    }
    double v = 0;
    // strtod alone would accept inf, nan, 0x1p3 and the leading space; 1e999 is well formed but
    // too large for a double.
    for (const char* bad : {"", "+", "++1", "1.5x", " 1", "inf", "nan", "0x1p3", "1e999", "1,5"})
        EXPECT_FALSE(plchost::ParseReal(bad, v)) << bad;
}

TEST(Numbers, StationListsKeepTheirOrderAndRefuseRepeats) {
    std::vector<unsigned> st;
    std::string error;
    ASSERT_TRUE(plchost::ParseStationList("7,1-3,247", st, error)) << error;
    EXPECT_EQ(st, (std::vector<unsigned>{7, 1, 2, 3, 247}));
    // Repeats count after ranges are expanded: 1-3 already holds 2.
    EXPECT_FALSE(plchost::ParseStationList("1-3,2", st, error));
    EXPECT_EQ(error, "station 2 is listed twice in '1-3,2'");
    // 0 and 248 sit just outside the accepted stations, and 3-1 is refused, not swapped or read as
    // empty.
    for (const char* bad : {"", "0", "248", "3-1", "1-", "-3", "1,,2", "1,", "a"}) {
        EXPECT_FALSE(plchost::ParseStationList(bad, st, error)) << bad;
        EXPECT_NE(error.find("bad station list"), std::string::npos) << bad << ": " << error;
    }
}

}  // namespace
