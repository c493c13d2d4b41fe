// The poller under faults and with a dead station: the statistics add up
// (polls = answers + errors, every kind of error counted where it was
// caused), every value it reports is the controller's, polling goes on through
// every fault, and a station that does not answer is tried only every backoff
// interval while the others are polled every scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/session/driver.h"
#include "host/data/poller.h"
#include "host/session/session.h"
#include "host/data/tags.h"
#include "host/session/trace.h"
#include "host/line/transport.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using plchost::Tag;

class PollerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const char* path = std::getenv("PLCRTU_DRIVER");
        ASSERT_TRUE(driver.Load(path ? path : plchost::Driver::DefaultPath(), error)) << error;
        line = plcsim::OpenSim(sim);
    }
    std::vector<Tag> Load(const std::string& text) {
        std::vector<Tag> tags;
        std::string error;
        EXPECT_TRUE(plchost::ParseTagFile(text, "test.csv", 1, tags, error)) << error;
        return tags;
    }

    plchost::Driver driver;
    plcsim::Controller sim{1};
    std::unique_ptr<plchost::Transport> line;
    plchost::Trace quiet;
};

// Three requests a scan (words, bits, a block read) against a controller whose
// answers are dropped, damaged, cut short, late, from another station or
// exceptions; one try per frame, so that each fault shows as an error.
TEST_F(PollerTest, StatisticsAddUpAndPollingSurvivesEveryFault) {
    const std::vector<Tag> tags = Load(
        "name,element,type\n"
        "a,N10,u16\nb,N11,s32\n"
        "c,Y3,bool\nd,Y9,bool\n"
        "e,d0,u16\nf,d40,f32\n");
    plchost::CompileOptions co;
    co.stationmax[1] = 32;
    co.maxgap = 200;
    const auto plan = plchost::CompilePlan(tags, co);
    ASSERT_EQ(plan.size(), 3u) << plchost::PlanText(tags, plan);

    plcsim::Faults faults;
    std::string error;
    ASSERT_TRUE(plcsim::ParseFaults("drop=0.05,corrupt=0.05,truncate=0.05,delay=0.05,station=0.05,exception=0.05,"
                                    "delayms=500",
                                    faults, error))
        << error;
    sim.SetFaults(faults, 11);
    plchost::SessionOptions so;
    so.tries = 1;
    so.timeoutms = 50;
    plchost::Session session(driver, *line, so, quiet);
    plchost::PollerOptions po;
    po.backoffafter = 1000;  // this run is about the counts; backoff has its own test
    plchost::Poller poller(session, tags, plan, po);

    // PLCRTU_POLL_SCANS sets the length of the run (default 400).
    const char* env = std::getenv("PLCRTU_POLL_SCANS");
    const unsigned SCANS = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 400u;
    unsigned long wrong = 0, unexplained = 0, tagerrors = 0;
    for (unsigned n = 1; n <= SCANS; ++n) {
        // New values every scan, so that a stale or misplaced answer shows.
        const auto v = static_cast<std::uint16_t>(n * 7919u);
        sim.SetRegister(10, v);
        sim.SetCoil(0x6000 + 3, n & 1);
        sim.SetRegister(0xA000, static_cast<std::uint16_t>(v ^ 0x5A5A));
        const plchost::ScanResult r = poller.Scan();
        ASSERT_EQ(r.scan, n);
        ASSERT_EQ(r.readings.size(), tags.size());
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const plchost::TagReading& g = r.readings[i];
            if (!g.ok) {
                ++tagerrors;
                if (g.error.empty()) ++unexplained;
                continue;
            }
            if (tags[i].name == "a" && g.value.number != v) ++wrong;
            if (tags[i].name == "c" && g.value.number != (n & 1)) ++wrong;
            if (tags[i].name == "e" && g.value.number != (v ^ 0x5A5A)) ++wrong;
        }
    }
    const plchost::PollStats& s = poller.Stats();
    EXPECT_EQ(s.scans, SCANS);
    EXPECT_EQ(s.polls, 3ul * SCANS);
    EXPECT_EQ(s.polls, s.answers + s.Errors());
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unexplained, 0u);
    EXPECT_GT(tagerrors, 0u);
    // Every kind the controller's faults cause is seen and counted apart.
    EXPECT_GT(s.errors[plchost::ERR_TIMEOUT], 0u);
    EXPECT_GT(s.errors[plchost::ERR_CRC], 0u);
    EXPECT_GT(s.errors[plchost::ERR_EXCEPTION], 0u);
    EXPECT_GT(s.errors[plchost::ERR_OTHERSTATION], 0u);
    EXPECT_GT(s.answers, s.polls / 2);
    EXPECT_NEAR(s.LossPercent(), 100.0 * static_cast<double>(s.Errors()) / static_cast<double>(s.polls), 1e-9);
    EXPECT_LE(s.minms, s.AvgMs());
    EXPECT_LE(s.AvgMs(), s.maxms);

    // The faults the controller drew account for the errors: with one try a
    // frame, each failed request met at least one fault.
    const plcsim::Stats& st = sim.GetStats();
    unsigned long drawn = 0;
    for (std::size_t k = 1; k < plcsim::FAULT_KINDS; ++k) drawn += st.faults[k];
    EXPECT_GE(drawn, s.Errors());

    const std::string text = plchost::StatsText(s);
    EXPECT_NE(text.find(std::to_string(s.polls) + " polls in " + std::to_string(SCANS) + " scans, " +
                        std::to_string(s.answers) + " answers"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("timeout " + std::to_string(s.errors[plchost::ERR_TIMEOUT]) + ", CRC " +
                        std::to_string(s.errors[plchost::ERR_CRC])),
              std::string::npos)
        << text;
}

// Station 1 answers, station 9 does not (the simulator serves one station).
// After two failed requests station 9 is tried once every backoff interval,
// and station 1 is read every scan all the while.
TEST_F(PollerTest, ADeadStationIsTriedOnlyEveryBackoffInterval) {
    const std::vector<Tag> tags = Load(
        "name,station,element\n"
        "live,1,N5\n"
        "dead_a,9,N5\n"
        "dead_b,9,N500\n");
    const auto plan = plchost::CompilePlan(tags, plchost::CompileOptions{});
    ASSERT_EQ(plan.size(), 3u);
    sim.SetRegister(5, 4242);
    plchost::SessionOptions so;
    so.tries = 2;
    plchost::Session session(driver, *line, so, quiet);
    plchost::PollerOptions po;
    po.backoffafter = 2;
    po.backoffms = 300;
    plchost::Poller poller(session, tags, plan, po);

    const std::uint64_t start = plchost::NowMicros();
    unsigned backoffrecords = 0;
    for (unsigned n = 0; n < 120; ++n) {
        const plchost::ScanResult r = poller.Scan();
        ASSERT_TRUE(r.readings[0].ok) << "scan " << n << ": " << r.readings[0].error;
        EXPECT_EQ(r.readings[0].value.number, 4242);
        EXPECT_FALSE(r.readings[1].ok);
        EXPECT_FALSE(r.readings[2].ok);
        ASSERT_EQ(r.stations.size(), 2u);
        EXPECT_EQ(r.stations[0].state, plchost::StationState::ok);
        if (r.stations[1].state == plchost::StationState::backoff) {
            ++backoffrecords;
            EXPECT_GE(r.stations[1].failures, 2u);
            EXPECT_GT(r.stations[1].retryms, 0u);
            EXPECT_LE(r.stations[1].retryms, 300u);
            const std::string json = plchost::RecordJson(tags, r);
            EXPECT_NE(json.find("\"9\":{\"state\":\"backoff\""), std::string::npos) << json;
        }
        plchost::SleepMicros(10000);
    }
    const double elapsedms = static_cast<double>(plchost::NowMicros() - start) / 1000.0;
    const plchost::PollStats& s = poller.Stats();
    // Station 1 every scan; station 9 twice to go into backoff, then at most
    // once an interval (each retry fails and puts it straight back).
    const unsigned long deadpolls = s.polls - 120;
    EXPECT_GE(deadpolls, 2u);
    EXPECT_LE(static_cast<double>(deadpolls), 2 + elapsedms / 300 + 1) << elapsedms << " ms";
    EXPECT_EQ(s.polls + s.skipped, 3u * 120);
    EXPECT_EQ(s.answers, 120u);
    EXPECT_EQ(s.errors[plchost::ERR_TIMEOUT], deadpolls);
    // Two failed requests in the first scan put it in backoff, and every record
    // from then on says so.
    EXPECT_EQ(backoffrecords, 120u);
}

// An exception is the station's answer: it never puts the station in backoff.
TEST_F(PollerTest, ExceptionsDoNotPutAStationInBackoff) {
    const std::vector<Tag> tags = Load("name,element\na,N5\nb,N1000\n");
    const auto plan = plchost::CompilePlan(tags, plchost::CompileOptions{});
    ASSERT_EQ(plan.size(), 2u);
    plcsim::Faults faults;
    std::string error;
    ASSERT_TRUE(plcsim::ParseFaults("exception=1,excode=2", faults, error)) << error;
    sim.SetFaults(faults, 1);
    plchost::Session session(driver, *line, plchost::SessionOptions{}, quiet);
    plchost::PollerOptions po;
    po.backoffafter = 1;
    plchost::Poller poller(session, tags, plan, po);
    for (int n = 0; n < 5; ++n) {
        const plchost::ScanResult r = poller.Scan();
        EXPECT_NE(r.readings[1].error.find("exception 02"), std::string::npos) << r.readings[1].error;
        EXPECT_EQ(r.stations[0].state, plchost::StationState::failed);
    }
    EXPECT_EQ(poller.Stats().polls, 10u);
    EXPECT_EQ(poller.Stats().errors[plchost::ERR_EXCEPTION], 10u);
    EXPECT_EQ(poller.Stats().skipped, 0u);
}

TEST(PollRecords, JsonCsvAndTableCarryTheSameValuesAndErrors) {
    std::vector<Tag> tags;
    std::string error;
    ASSERT_TRUE(plchost::ParseTagFile("name,station,element,type,scale,unit\n"
                                      "temp,1,N1,s16,0.1,degC\n"
                                      "label,1,N2,str:3,,\n"
                                      "gone,2,N1,u16,,\n",
                                      "r.csv", 1, tags, error))
        << error;
    plchost::ScanResult r;
    r.scan = 4;
    r.unixms = 1766428200123;  // 2025-12-22T18:30:00.123Z
    r.ms = 1.5;
    r.readings.resize(3);
    r.readings[0].ok = true;
    r.readings[0].value.number = -21.5;
    r.readings[1].ok = true;
    r.readings[1].value.isstring = true;
    r.readings[1].value.text = "a\"b";
    r.readings[2].error = "timeout after 3 tries waiting for 7 bytes from station 2";
    r.stations = {{1, plchost::StationState::ok, 0, 0}, {2, plchost::StationState::backoff, 3, 9500}};
    EXPECT_EQ(plchost::RecordJson(tags, r),
              "{\"time\":\"2025-12-22T18:30:00.123Z\",\"poll\":4,\"ms\":1.5,"
              "\"values\":{\"temp\":-21.5,\"label\":\"a\\\"b\"},"
              "\"errors\":{\"gone\":\"timeout after 3 tries waiting for 7 bytes from station 2\"},"
              "\"stations\":{\"1\":{\"state\":\"ok\",\"failures\":0},"
              "\"2\":{\"state\":\"backoff\",\"failures\":3,\"retry_ms\":9500}}}");
    EXPECT_EQ(plchost::RecordJson(tags, r, 2),
              "{\"time\":\"2025-12-22T18:30:00.123Z\",\"poll\":4,\"station\":2,\"ms\":1.5,\"values\":{},"
              "\"errors\":{\"gone\":\"timeout after 3 tries waiting for 7 bytes from station 2\"},"
              "\"stations\":{\"2\":{\"state\":\"backoff\",\"failures\":3,\"retry_ms\":9500}}}");
    EXPECT_EQ(plchost::RecordCsvHeader(tags), "time,poll,temp,label,gone,errors\n");
    EXPECT_EQ(plchost::RecordCsv(tags, r),
              "2025-12-22T18:30:00.123Z,4,-21.5,\"a\"\"b\",,gone: timeout after 3 tries waiting for 7 bytes from "
              "station 2\n");
    const std::string table = plchost::RecordTable(tags, r);
    EXPECT_NE(table.find("name   station  element  type   value  unit\n"
                         "temp         1  N1       s16    -21.5  degC\n"
                         "label        1  N2       str:3  a\"b\n"
                         "gone         2  N1       u16    error: timeout after 3 tries"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("station 2: in backoff after 3 failed requests, next try in 9.5 s"), std::string::npos)
        << table;
}

}  // namespace
