// What the gateway shows about itself, from snapshots made by hand: the
// latency quantiles the charts draw, against values worked out on paper;
// label values quoted as the exposition format wants; the stuck lines the
// watchdog looks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/history.h"
#include "gateway/metrics.h"
#include "gateway/service.h"

using namespace plcgw;

namespace {

Histogram Of(const std::vector<std::uint64_t>& us) {
    Histogram h;
    for (std::uint64_t v : us) h.Add(v);
    return h;
}

struct QuantileCase {
    const char* name;
    std::vector<std::uint64_t> before, after;  // answers in microseconds; after includes before
    double q, ms;
};

TEST(HistogramQuantile, InterpolatesWithinTheBucketAsPrometheusDoes) {
    const std::vector<QuantileCase> cases = {
        // Ten answers in (1 ms, 2.5 ms]: the median halfway through it.
        {"one bucket p50", {}, std::vector<std::uint64_t>(10, 1500), 0.50, 1.75},
        {"one bucket p99", {}, std::vector<std::uint64_t>(10, 1500), 0.99, 2.485},
        // Five in (0, 0.5 ms], five in (2.5 ms, 5 ms].
        {"two buckets p50", {}, {300, 300, 300, 300, 300, 4000, 4000, 4000, 4000, 4000}, 0.50, 0.5},
        {"two buckets p90", {}, {300, 300, 300, 300, 300, 4000, 4000, 4000, 4000, 4000}, 0.90, 4.5},
        // Past the last bound, the last bound is all there is to say.
        {"beyond the buckets", {}, {5000000, 5000000}, 0.5, 2500},
        // Only the answers between the two count.
        {"the interval only", {300, 300, 300}, {300, 300, 300, 1500, 1500}, 0.5, 1.75},
    };
    for (const QuantileCase& c : cases) {
        EXPECT_NEAR(HistogramQuantile(Of(c.before), Of(c.after), c.q), c.ms, 1e-9) << c.name;
    }
    EXPECT_LT(HistogramQuantile(Of({300}), Of({300}), 0.5), 0) << "no answer in the interval is no value";
}

TEST(Metrics, LabelValuesAreQuotedAsTheFormatWants) {
    Snapshot s;
    LineSnapshot l;
    l.name = "a\"b\\c\nd";
    StationHealth h;
    h.station = 7;
    h.state = StationState::failing;
    h.requests = 3;
    l.stations.push_back(h);
    s.lines.push_back(l);
    const std::string text = MetricsText(s);
    EXPECT_NE(text.find("plcrtu_line_up{line=\"a\\\"b\\\\c\\nd\"} 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plcrtu_station_requests_total{line=\"a\\\"b\\\\c\\nd\",station=\"7\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("plcrtu_station_state{line=\"a\\\"b\\\\c\\nd\",station=\"7\",state=\"failing\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("state=\"online\"} 0\n"), std::string::npos);
    // A station that never answered has no age of its last answer.
    EXPECT_EQ(text.find("plcrtu_station_last_answer_age_seconds{"), std::string::npos);
}

TEST(Service, StuckLinesAreThoseWhoseLoopHasNotComeRound) {
    Snapshot s;
    s.now = 10000000;
    for (const auto& [name, beat] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"a", 9900000}, {"b", 8000000}, {"c", 10000000}, {"d", 1000000}}) {
        LineSnapshot l;
        l.name = name;
        l.heartbeat = beat;
        l.state = LineState::open;
        s.lines.push_back(l);
    }
    EXPECT_EQ(StuckLines(s, 1000000), "b, d");
    EXPECT_EQ(StuckLines(s, 10000000), "");
    EXPECT_EQ(ServiceStatus(s), "4 lines open, 0 down; 0 stations online, 0 offline; 0 clients; 0 requests");
}

}  // namespace
