// Report by exception as both norths decide it, and the integrity timer on
// a clock moved by hand, alone and in the JSON north.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/data/tags.h"
#include "north/json_north.h"
#include "north/report_by_exception.h"

namespace {

using plchost::Value;
using plcnorth::Deadband;
using plcnorth::IntegrityTimer;
using plcnorth::IsNews;
using plchost::ManualClock;

Value Num(double v) {
    Value x;
    x.number = v;
    return x;
}
Value Str(const std::string& s) {
    Value x;
    x.isstring = true;
    x.text = s;
    return x;
}
Deadband None() { return Deadband{}; }
Deadband Abs(double b) { return Deadband{true, b, false}; }
Deadband Pct(double b) { return Deadband{true, b, true}; }

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    const char* what;
    Deadband d;
    bool reported, samequality, good;
    Value last, now;
    bool news;
};

TEST(ReportByException, Table) {
    const Case cases[] = {
        {"first value, inside the band", Abs(5), false, true, true, Num(0), Num(0), true},
        {"first value, bad", Abs(5), false, true, false, Num(0), Num(0), true},
        {"no deadband: the same value again", None(), true, true, true, Num(7), Num(7), true},
        {"band 0: the same value", Abs(0), true, true, true, Num(7), Num(7), false},
        {"band 0: any change", Abs(0), true, true, true, Num(7), Num(7.001), true},
        {"absolute: at the band is not past it", Abs(0.5), true, true, true, Num(10), Num(10.5), false},
        {"absolute: past the band", Abs(0.5), true, true, true, Num(10), Num(10.51), true},
        {"absolute: past the band downwards", Abs(0.5), true, true, true, Num(10), Num(9.4), true},
        {"percent of the last value: inside", Pct(2), true, true, true, Num(200), Num(203.9), false},
        {"percent of the last value: past", Pct(2), true, true, true, Num(200), Num(204.1), true},
        {"percent of a negative last value", Pct(2), true, true, true, Num(-200), Num(-195.9), true},
        {"percent of a last value of 0: any change", Pct(2), true, true, true, Num(0), Num(0.001), true},
        {"another quality, inside the band", Abs(5), true, false, true, Num(1), Num(1), true},
        {"bad again, of the same quality", Abs(5), true, true, false, Num(1), Num(100), false},
        {"bad again, without a deadband", None(), true, true, false, Num(1), Num(100), false},
        {"string: the same text", Abs(5), true, true, true, Str("ab"), Str("ab"), false},
        {"string: another text, whatever the band", Abs(5), true, true, true, Str("ab"), Str("ac"), true},
        {"string to number", Abs(5), true, true, true, Str(""), Num(0), true},
        {"NaN again", Abs(5), true, true, true, Num(NaN), Num(NaN), false},
        {"NaN to a number inside the band", Abs(5), true, true, true, Num(NaN), Num(1), true},
        {"a number to NaN", Abs(5), true, true, true, Num(1), Num(NaN), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNews(c.d, c.reported, c.samequality, c.good, c.last, c.now), c.news) << c.what;
}

TEST(ReportByException, PercentIsOfTheValueLastReportedNotOfTheNewOne) {
    // 5% of 100 is 5, of 94 is 4.7: 100 -> 95.1 moved 4.9.
    EXPECT_FALSE(plcnorth::PastDeadband(Pct(5), Num(100), Num(95.1)));
    EXPECT_TRUE(plcnorth::PastDeadband(Pct(5), Num(94), Num(98.8)));
}

TEST(IntegrityTimer, DueAtFirstLookThenOncePerPeriod) {
    ManualClock clock;
    IntegrityTimer t(60000, clock);
    EXPECT_TRUE(t.Due());
    EXPECT_FALSE(t.Due());
    clock.AdvanceMs(59999);
    EXPECT_FALSE(t.Due());
    clock.AdvanceMs(1);
    EXPECT_TRUE(t.Due());
    EXPECT_FALSE(t.Due());
    // A late look starts the next period then, not a burst to catch up.
    clock.AdvanceMs(150000);
    EXPECT_TRUE(t.Due());
    EXPECT_FALSE(t.Due());
    clock.AdvanceMs(59999);
    EXPECT_FALSE(t.Due());
}

TEST(IntegrityTimer, PeriodZeroIsNeverDue) {
    ManualClock clock;
    IntegrityTimer t(0, clock);
    for (int i = 0; i < 3; ++i, clock.AdvanceMs(1000000)) EXPECT_FALSE(t.Due());
}

// The timer reads the clock's steady time: a wall clock set back an hour
// (or on by one) neither holds the integrity publish nor brings it early.
TEST(IntegrityTimer, AWallClockSetBackOrOnDoesNotMoveThePeriod) {
    ManualClock clock;
    IntegrityTimer t(1000, clock);
    EXPECT_TRUE(t.Due());
    clock.StepWall(-3600000);
    clock.AdvanceMs(999);
    EXPECT_FALSE(t.Due());
    clock.AdvanceMs(1);
    EXPECT_TRUE(t.Due());  // a period after the last, not an hour later
    clock.StepWall(3600000);
    EXPECT_FALSE(t.Due());
    clock.AdvanceMs(1000);
    EXPECT_TRUE(t.Due());
}

}  // namespace

// The JSON north's integrity publish on a manual clock: a change inside
// the deadband waits for it, one past the deadband goes at once, and a tag
// without a deadband goes every scan. Messages made are counted before any
// broker sees them, so no broker is needed here.

namespace {

TEST(JsonNorthIntegrity, InsideTheDeadbandWaitsForTheIntegrityPublishOnTheClock) {
    std::vector<plchost::Tag> tags;
    std::string error;
    ASSERT_TRUE(plchost::ParseTagFile("name,element,deadband\nabs,N1,5\npct,N2,10%\nevery,N3,\n", "t.csv", 1, tags,
                                      error))
        << error;
    ASSERT_TRUE(tags[0].hasdeadband && tags[1].hasdeadband && tags[1].deadbandpercent);
    ASSERT_FALSE(tags[2].hasdeadband);
    ManualClock clock;
    plcnorth::NorthOptions o;
    o.integrityms = 4000;
    o.clock = &clock;
    plcnorth::JsonNorth north(tags, o, plcnorth::MqttOptions{});
    unsigned long scan = 0;
    // One scan at the clock's time: the messages it made, by tag.
    const auto made = [&](double abs, double pct) {
        plchost::ScanResult r;
        r.scan = ++scan;
        r.unixms = clock.UnixMs();
        r.readings.resize(3);
        for (auto& g : r.readings) g.ok = true, g.unixms = clock.UnixMs();
        r.readings[0].value = Num(abs);
        r.readings[1].value = Num(pct);
        r.readings[2].value = Num(1);
        const unsigned long before = north.Stats().made;
        north.OnScan(r);
        return north.Stats().made - before;
    };
    const struct {
        const char* what;
        std::uint64_t after;  // ms since the scan before
        double abs, pct;
        unsigned long made;
    } steps[] = {
        {"the first values (and the first integrity publish)", 0, 100, 200, 3},
        {"at the band, not past it: only the tag without one", 1000, 105, 220, 1},
        {"a millisecond before the period", 2999, 104, 219, 1},
        {"the integrity publish", 1, 104, 219, 3},
        {"4 and 21 (under 10%) from the 104 and 219 last published", 10, 108, 198, 1},
        {"past both bands from them: at once", 0, 109.5, 197, 3},
        {"inside again, a millisecond before the next period", 3989, 110, 210, 1},
        {"the next integrity publish, a period after the last", 1, 110, 210, 3},
    };
    for (const auto& st : steps) {
        clock.AdvanceMs(st.after);
        EXPECT_EQ(made(st.abs, st.pct), st.made) << st.what;
    }
}

}  // namespace
