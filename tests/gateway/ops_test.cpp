// What the gateway shows about itself, from snapshots made by hand: the
// latency quantiles the charts draw, against values worked out on paper;
// label values quoted as the exposition format wants; every string of the
// page with bytes that are not UTF-8; the stuck lines the watchdog looks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "host/line/transport.h"

#include "gateway/show/history.h"
#include "gateway/show/metrics.h"
#include "gateway/show/service.h"
#include "gateway/show/status.h"

#include <nlohmann/json.hpp>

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


// A line's requests refused at once as unreachable are shown apart from the
// other deadline drops, in the JSON and in /metrics alike.
TEST(Metrics, UnreachableRequestsAreShownPerLine) {
    Snapshot s;
    LineSnapshot l;
    l.name = "a";
    l.counters.deadline = 7;
    l.counters.unreachable = 5;
    s.lines.push_back(l);
    s.counters.Add(l.counters);
    const std::string text = MetricsText(s);
    EXPECT_NE(text.find("plcrtu_line_unreachable_total{line=\"a\"} 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plcrtu_line_dropped_deadline_total{line=\"a\"} 7\n"), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(StatusJson(s), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["lines"][0]["counters"]["unreachable"], 5);
    EXPECT_EQ(j["lines"][0]["counters"]["deadline_dropped"], 7);
    EXPECT_EQ(j["counters"]["unreachable"], 5);
}

// Every string the page shows, with bytes that are no UTF-8 in it: a serial
// path, a name from the configuration, a controller's error. Each form says
// it is UTF-8 and must be: the bytes become U+FFFD, the rest stays.
TEST(StatusPage, EveryStringWithBytesThatAreNotUtf8IsShownAsUtf8) {
    const std::string bad = "X\xFFy\xC0z";           // 0xFF and 0xC0 never stand in UTF-8
    const std::string good = "X\xEF\xBF\xBDy\xEF\xBF\xBDz";  // each as U+FFFD
    struct Case {
        const char* what;
        void (*set)(Snapshot&, const std::string&);
        bool json, html, metrics, charts;  // the forms that show it
    };
    const Case cases[] = {
        {"line name", [](Snapshot& s, const std::string& v) { s.lines[0].name = v; }, true, true, true, true},
        {"line error", [](Snapshot& s, const std::string& v) { s.lines[0].error = v; }, true, true, false, false},
        {"listener", [](Snapshot& s, const std::string& v) { s.listeners = {v}; }, true, true, false, false},
        {"station name", [](Snapshot& s, const std::string& v) { s.lines[0].configured[7] = v; }, true, true, false, true},
        {"error log", [](Snapshot& s, const std::string& v) { s.errors = {{1, v}}; }, true, true, false, false},
    };
    for (const Case& c : cases) {
        Snapshot s;
        s.now = 10000000;
        LineSnapshot l;
        l.name = "line";
        l.state = LineState::open;
        StationHealth h;
        h.station = 7;
        h.state = StationState::online;
        l.stations.push_back(h);
        s.lines.push_back(l);
        c.set(s, bad);
        History history([] { return Snapshot{}; });
        history.Sample(s);
        s.now += 1000000;
        history.Sample(s);
        const std::pair<const char*, std::string> forms[] = {
            {"json", c.json ? StatusJson(s) : ""},
            {"html", c.html ? StatusHtml(s, history.Charts()) : ""},
            {"metrics", c.metrics ? MetricsText(s) : ""},
            {"charts", c.charts ? history.Charts() : ""},
        };
        for (const auto& [form, text] : forms) {
            if (text.empty()) continue;
            EXPECT_EQ(text.find_first_of("\xFF\xC0"), std::string::npos) << c.what << " in " << form;
            EXPECT_NE(text.find(good), std::string::npos) << c.what << " in " << form << ":\n" << text.substr(0, 2000);
        }
        if (c.json) {
            const nlohmann::json j = nlohmann::json::parse(StatusJson(s), nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << c.what;
        }
    }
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

#if !defined(_WIN32)
// The watchdog against a notify socket of the test's own: with the io
// thread's beat running, pings; with the beat handed to a loop that never
// runs it, no pings after one interval, and the status says so.
std::vector<std::string> Watch(bool iothreadruns) {
    const std::string path = "/tmp/plcrtu-ops-notify-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "150000", 1);
    std::vector<std::string> got;
    {
        Notifier n;
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        EXPECT_TRUE(n.Enabled());
        EXPECT_EQ(n.WatchdogMicros(), 150000u);
        auto status = [] {
            Snapshot s;
            s.now = plchost::NowMicros();
            LineSnapshot l;
            l.name = "a";
            l.heartbeat = s.now;  // the line is fine
            s.lines.push_back(l);
            return s;
        };
        ServiceWatch w(n, status, [iothreadruns](std::function<void()> f) {
            if (iothreadruns) f();
        });
        w.Ready();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
        while (std::chrono::steady_clock::now() < end) {
            char b[512];
            const ssize_t k = ::recv(fd, b, sizeof b, 0);
            if (k > 0) got.emplace_back(b, static_cast<std::size_t>(k));
        }
        w.Stop();
    }
    ::close(fd);
    ::unlink(path.c_str());
    return got;
}

TEST(Service, TheWatchdogStopsWhenTheServersLoopDoesNotRunItsBeat) {
    auto pings = [](const std::vector<std::string>& got, std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < got.size(); ++i) n += got[i].find("WATCHDOG=1") != std::string::npos;
        return n;
    };
    const std::vector<std::string> alive = Watch(true);
    ASSERT_FALSE(alive.empty());
    EXPECT_EQ(alive[0].rfind("READY=1\n", 0), 0u) << alive[0];
    EXPECT_GE(pings(alive, 0), 10u);  // every 50 ms for 0.9 s
    const std::vector<std::string> stuck = Watch(false);
    // Only the rounds within the first interval ping (every 50 ms of 150 ms).
    EXPECT_LE(pings(stuck, 0), 3u);
    bool said = false;
    for (const std::string& m : stuck) said = said || m.find("STATUS=stuck: the servers;") != std::string::npos;
    EXPECT_TRUE(said);
}
#endif

}  // namespace
