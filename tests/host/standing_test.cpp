// The station health policy the gateway's line and the poller share: a run
// of answers and misses at given times, and the standing after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/health/standing.h"

namespace {

using plchost::Health;
using plchost::HealthOptions;
using plchost::Standing;

struct Step {
    std::uint64_t atms;
    char what;  // 'a': an answer, 'm': a miss
    Health state;
    unsigned consecutive;
    unsigned backoffms;
    std::uint64_t nextprobems;  // 0 unless offline
    bool turned;  // Answer: it was offline; Miss: this one put it offline
};

struct Case {
    const char* name;
    HealthOptions options;
    std::vector<Step> steps;
};

const Case CASES[] = {
    {"offline after three misses, then the wait doubles up to the maximum",
     {3, 100, 350},
     {{0, 'm', Health::failing, 1, 0, 0, false},
      {10, 'm', Health::failing, 2, 0, 0, false},
      {20, 'm', Health::offline, 3, 100, 120, true},
      {120, 'm', Health::offline, 4, 200, 320, false},
      {320, 'm', Health::offline, 5, 350, 670, false},
      {670, 'm', Health::offline, 6, 350, 1020, false},
      {1020, 'a', Health::online, 0, 0, 0, true},
      // Back online, it takes three misses again before it is given up on,
      // and the wait starts over from the first.
      {1030, 'm', Health::failing, 1, 0, 0, false},
      {1040, 'm', Health::failing, 2, 0, 0, false},
      {1050, 'm', Health::offline, 3, 100, 1150, true}}},
    {"an answer between misses starts the count over",
     {2, 100, 1000},
     {{0, 'm', Health::failing, 1, 0, 0, false},
      {1, 'a', Health::online, 0, 0, 0, false},
      {2, 'm', Health::failing, 1, 0, 0, false},
      {3, 'm', Health::offline, 2, 100, 103, true}}},
    {"a maximum no greater than the first wait keeps the wait fixed",
     {2, 300, 0},
     {{0, 'm', Health::failing, 1, 0, 0, false},
      {0, 'm', Health::offline, 2, 300, 300, true},
      {300, 'm', Health::offline, 3, 300, 600, false},
      {600, 'm', Health::offline, 4, 300, 900, false}}},
    {"one miss is enough with offlineafter 1, and 0 means 1",
     {0, 50, 100},
     {{5, 'm', Health::offline, 1, 50, 55, true},
      {55, 'm', Health::offline, 2, 100, 155, false},
      {60, 'a', Health::online, 0, 0, 0, true}}},
};

TEST(Standing, FollowsTheRunOfAnswersAndMisses) {
    for (const Case& c : CASES) {
        Standing s;
        EXPECT_EQ(s.state, Health::unknown);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& t = c.steps[i];
            const std::uint64_t now = 1000 * t.atms;
            const bool turned = t.what == 'a' ? s.Answer() : s.Miss(c.options, now);
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            EXPECT_EQ(s.state, t.state) << where;
            EXPECT_EQ(s.offline, t.state == Health::offline) << where;
            EXPECT_EQ(s.consecutive, t.consecutive) << where;
            EXPECT_EQ(s.backoffms, t.backoffms) << where;
            EXPECT_EQ(s.nextprobe, 1000 * t.nextprobems) << where;
            EXPECT_EQ(turned, t.turned) << where;
            // Offline: requests wait until the next probe's time, to the
            // microsecond, and say how long is left.
            if (s.offline) {
                EXPECT_TRUE(s.BetweenProbes(s.nextprobe - 1)) << where;
                EXPECT_FALSE(s.BetweenProbes(s.nextprobe)) << where;
                EXPECT_EQ(s.RetryMs(now), t.backoffms) << where;
                EXPECT_EQ(s.RetryMs(s.nextprobe - 1), 1u) << where;
            } else {
                EXPECT_FALSE(s.BetweenProbes(now)) << where;
                EXPECT_EQ(s.RetryMs(now), 0u) << where;
            }
        }
    }
}

}  // namespace
