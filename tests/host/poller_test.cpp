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

#include "error_check.h"
#include "host/session/driver.h"
#include "host/data/poller.h"
#include "host/session/session.h"
#include "host/data/tags.h"
#include "tool/poll_output.h"
#include "host/session/trace.h"
#include "host/line/transport.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

using plchost::Tag;

class PollerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const char* path = std::getenv("PLCRTU_DRIVER");
        ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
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
            if (!g.ok()) {
                ++tagerrors;
                if (g.error.text.empty()) ++unexplained;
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

    const std::string text = plctool::StatsText(s);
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
// the wait not doubling, and station 1 is read every scan all the while. The
// scans run 100 ms apart on a manual clock, so the counts are exact.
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
    so.timeoutms = 30;
    plchost::Session session(driver, *line, so, quiet);
    plchost::ManualClock clock;
    plchost::PollerOptions po;
    po.backoffafter = 2;
    po.backoffms = 300;
    po.clock = &clock;
    plchost::Poller poller(session, tags, plan, po);

    const unsigned SCANS = 30;
    for (unsigned n = 0; n < SCANS; ++n, clock.Advance(100000)) {
        const plchost::ScanResult r = poller.Scan();
        ASSERT_TRUE(r.readings[0].ok()) << "scan " << n << ": " << r.readings[0].error.text;
        EXPECT_EQ(r.readings[0].value.number, 4242);
        EXPECT_FALSE(r.readings[1].ok());
        EXPECT_FALSE(r.readings[2].ok());
        ASSERT_EQ(r.stations.size(), 2u);
        EXPECT_EQ(r.stations[0].state, plchost::StationState::ok);
        // Two misses in the first scan, then one probe every third scan
        // (dead_a's, which fails and puts it straight back; dead_b's request
        // waits): the record says so every scan.
        EXPECT_EQ(r.stations[1].state, plchost::StationState::backoff) << "scan " << n;
        EXPECT_EQ(r.stations[1].failures, 2 + n / 3) << "scan " << n;
        EXPECT_EQ(r.stations[1].retryms, 300 - 100 * (n % 3)) << "scan " << n;
        const std::string json = plctool::RecordJson(tags, r);
        EXPECT_NE(json.find("\"9\":{\"state\":\"backoff\",\"failures\":" + std::to_string(2 + n / 3) +
                            ",\"retry_ms\":" + std::to_string(300 - 100 * (n % 3)) + "}"),
                  std::string::npos)
            << json;
        const bool probe = n > 0 && n % 3 == 0;
        // Asked and timed out, or not asked: nothing was sent.
        EXPECT_EQ(r.readings[1].error.kind, n == 0 || probe ? plchost::Kind::timeout : plchost::Kind::refused)
            << "scan " << n << ": " << r.readings[1].error.text;
        if (n > 0) {
            EXPECT_EQ(r.readings[2].error.text, "station 9 in backoff after " + std::to_string(2 + n / 3) + " failed requests");
        }
    }
    const plchost::PollStats& s = poller.Stats();
    const unsigned long deadpolls = 2 + (SCANS - 1) / 3;
    EXPECT_EQ(s.polls, SCANS + deadpolls);
    EXPECT_EQ(s.polls + s.skipped, 3u * SCANS);
    EXPECT_EQ(s.answers, SCANS);
    EXPECT_EQ(s.errors[plchost::ERR_TIMEOUT], deadpolls);
}

// A scan class runs on its own beat on the clock the poller is handed: a
// scan a little early (up to a tenth of the period, 20 ms at most) takes it,
// the next beat follows on the last one, and a scan late by a whole period
// starts the beat over from itself.
TEST_F(PollerTest, AScanClassRunsOnItsBeat) {
    const std::vector<Tag> tags = Load("name,element,interval\nslow,N5,250\nfast,N500,\n");
    const auto plan = plchost::CompileClasses(tags, plchost::CompileOptions{}, 0);
    ASSERT_EQ(plan.size(), 2u) << plchost::PlanText(tags, plan);
    sim.SetRegister(5, 7);
    plchost::Session session(driver, *line, plchost::SessionOptions{}, quiet);
    plchost::ManualClock clock(0);
    plchost::PollerOptions po;
    po.clock = &clock;
    plchost::Poller poller(session, tags, plan, po);
    const struct {
        std::uint64_t atms;
        bool fresh;
    } SCANS[] = {{0, true},    {100, false}, {229, false}, {230, true},  {480, true},
                 {600, false}, {1000, true}, {1100, false}, {1229, false}, {1230, true}};
    for (const auto& at : SCANS) {
        clock.Advance(1000 * at.atms - clock.Now());
        const plchost::ScanResult r = poller.Scan();
        EXPECT_EQ(r.readings[0].fresh, at.fresh) << at.atms << " ms";
        EXPECT_TRUE(r.readings[0].ok()) << at.atms << " ms: " << r.readings[0].error.text;
        EXPECT_EQ(r.readings[0].value.number, 7);
        EXPECT_TRUE(r.readings[1].fresh) << at.atms << " ms";
    }
    EXPECT_EQ(poller.Stats().polls, 10u + 5);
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
        EXPECT_EQ(r.readings[1].error.kind, plchost::Kind::exception) << r.readings[1].error.text;
        EXPECT_EQ(r.readings[1].error.excode, 2);
        EXPECT_NE(r.readings[1].error.text.find("exception 02"), std::string::npos) << r.readings[1].error.text;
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
    r.readings[0].error = plchost::Error{};
    r.readings[0].value.number = -21.5;
    r.readings[1].error = plchost::Error{};
    r.readings[1].value.isstring = true;
    r.readings[1].value.text = "a\"b";
    r.readings[2].error =
        plchost::Fail(plchost::Kind::timeout, 2, "timeout after 3 tries waiting for 7 bytes from station 2");
    r.stations = {{1, plchost::StationState::ok, 0, 0}, {2, plchost::StationState::backoff, 3, 9500}};
    EXPECT_EQ(plctool::RecordJson(tags, r),
              "{\"time\":\"2025-12-22T18:30:00.123Z\",\"poll\":4,\"ms\":1.5,"
              "\"values\":{\"temp\":-21.5,\"label\":\"a\\\"b\"},"
              "\"errors\":{\"gone\":\"timeout after 3 tries waiting for 7 bytes from station 2\"},"
              "\"stations\":{\"1\":{\"state\":\"ok\",\"failures\":0},"
              "\"2\":{\"state\":\"backoff\",\"failures\":3,\"retry_ms\":9500}}}");
    EXPECT_EQ(plctool::RecordJson(tags, r, 2),
              "{\"time\":\"2025-12-22T18:30:00.123Z\",\"poll\":4,\"station\":2,\"ms\":1.5,\"values\":{},"
              "\"errors\":{\"gone\":\"timeout after 3 tries waiting for 7 bytes from station 2\"},"
              "\"stations\":{\"2\":{\"state\":\"backoff\",\"failures\":3,\"retry_ms\":9500}}}");
    EXPECT_EQ(plctool::RecordCsvHeader(tags), "time,poll,temp,label,gone,errors\n");
    EXPECT_EQ(plctool::RecordCsv(tags, r),
              "2025-12-22T18:30:00.123Z,4,-21.5,\"a\"\"b\",,gone: timeout after 3 tries waiting for 7 bytes from "
              "station 2\n");
    const std::string table = plctool::RecordTable(tags, r);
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

namespace {

// The simulator behind a line that can break: once broken, every Send and
// Recv fails as a closed connection does.
class BreakableLine : public plchost::Transport {
public:
    BreakableLine(std::unique_ptr<plchost::Transport> inner, const bool& broken) : inner_(std::move(inner)), broken_(broken) {}
    std::string Name() const override { return "breakable"; }
    void Flush() override { inner_->Flush(); }
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
        if (broken_) return plchost::Fail(plchost::Kind::io, n ? data[0] : 0, "breakable closed the connection");
        return inner_->Send(data, n);
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        if (broken_) return plchost::Fail(plchost::Kind::io, 0, "breakable closed the connection");
        return inner_->Recv(buf, max, timeoutms, got);
    }

private:
    std::unique_ptr<plchost::Transport> inner_;
    const bool& broken_;
};

// Reopens while the line is broken fail; each try is timed.
class CountingKeeper : public plchost::LineKeeper {
public:
    CountingKeeper(plcsim::Controller& sim, const bool& broken, std::unique_ptr<plchost::Transport>& line,
                   plchost::Session*& session, const plchost::Clock& clock)
        : sim_(sim), broken_(broken), line_(line), session_(session), clock_(clock) {}
    void Close() override {
        ++closes;
        line_.reset();
    }
    plchost::Error Reopen() override {
        tries.push_back(clock_.Now());
        if (broken_) return plchost::Fail(plchost::Kind::io, 0, "cannot connect to breakable: refused");
        line_ = std::make_unique<BreakableLine>(plcsim::OpenSim(sim_), broken_);
        session_->Attach(*line_);
        return plchost::Error{};
    }
    unsigned closes = 0;
    std::vector<std::uint64_t> tries;

private:
    plcsim::Controller& sim_;
    const bool& broken_;
    std::unique_ptr<plchost::Transport>& line_;
    plchost::Session*& session_;
    const plchost::Clock& clock_;
};

}  // namespace

TEST_F(PollerTest, ABrokenLineIsClosedReopenedWithDoublingWaitsAndBlamesNoStation) {
    const std::vector<Tag> tags = Load("name,element\na,N3\nb,N4\n");
    const auto plan = plchost::CompilePlan(tags, plchost::CompileOptions{});
    sim.SetRegister(3, 0x1111);  // N3, N4: Modbus addresses 3 and 4
    sim.SetRegister(4, 0x2222);
    bool broken = false;
    std::unique_ptr<plchost::Transport> breakable = std::make_unique<BreakableLine>(plcsim::OpenSim(sim), broken);
    plchost::SessionOptions so;
    so.tries = 1;
    plchost::Session session(driver, *breakable, so, quiet);
    plchost::Session* sp = &session;
    plchost::ManualClock clock;
    CountingKeeper keeper(sim, broken, breakable, sp, clock);
    plchost::PollerOptions po;
    po.reopenms = 20;
    po.reopenmaxms = 80;
    po.backoffafter = 1;
    po.clock = &clock;
    plchost::Poller poller(session, tags, plan, po, &keeper);

    EXPECT_TRUE(poller.Scan().readings[0].ok());
    broken = true;
    const std::uint64_t downat = clock.Now();
    const plchost::ScanResult failed = poller.Scan();
    EXPECT_FALSE(failed.readings[0].ok());
    EXPECT_TRUE(poller.LineDown());
    EXPECT_EQ(failed.line.kind, plchost::Kind::io) << failed.line.text;
    EXPECT_EQ(keeper.closes, 1u);
    EXPECT_EQ(breakable, nullptr) << "the failed line is closed at once";
    // Down: a scan a millisecond, each sending nothing and saying when the
    // next reopen is.
    const struct {
        std::uint64_t atms;  // since the line failed
        const char* says;
    } WAITS[] = {{0, "reopening it in 20 ms"}, {19, "reopening it in 1 ms"}, {20, "reopening it in 40 ms"},
                 {59, "reopening it in 1 ms"}, {60, "reopening it in 80 ms"}, {140, "reopening it in 80 ms"}};
    std::string last;
    plchost::Error lastline;
    for (std::uint64_t ms = 0; ms < 400; ++ms, clock.Advance(1000)) {
        const plchost::ScanResult r = poller.Scan();
        last = r.readings[0].error.text;
        lastline = r.line;
        EXPECT_EQ(r.readings[0].error.kind, plchost::Kind::io) << last;
        EXPECT_TRUE(last.rfind("the line is down (", 0) == 0 && last.find("); reopening it in ") != std::string::npos)
            << last;
        for (const auto& w : WAITS)
            if (w.atms == ms) {
                EXPECT_NE(last.find(w.says), std::string::npos) << ms << " ms: " << last;
            }
    }
    EXPECT_NE(last.find("(cannot connect to breakable: refused)"), std::string::npos) << last;
    EXPECT_EQ(lastline.kind, plchost::Kind::io);
    EXPECT_EQ(lastline.text, "cannot connect to breakable: refused");
    // 20, 40, 80, 80 ... ms apart, to the microsecond.
    const std::vector<std::uint64_t> expected = {20, 60, 140, 220, 300, 380};
    ASSERT_EQ(keeper.tries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(keeper.tries[i] - downat, 1000 * expected[i]) << "try " << i;
    broken = false;
    clock.Advance(59000);  // 459 ms: the next try is due at 460
    EXPECT_TRUE(poller.LineDown() && !poller.Scan().readings[0].ok());
    clock.Advance(1000);
    const plchost::ScanResult back = poller.Scan();
    ASSERT_TRUE(back.readings[0].ok() && back.readings[1].ok()) << back.readings[0].error.text;
    EXPECT_EQ(back.readings[0].value.number, 0x1111);
    EXPECT_EQ(back.readings[1].value.number, 0x2222);
    EXPECT_FALSE(poller.LineDown());
    EXPECT_TRUE(back.line.ok()) << back.line.text;
    // The line's failure put the station in no backoff, though one failure
    // would have.
    EXPECT_EQ(back.stations.at(0).state, plchost::StationState::ok);
    EXPECT_EQ(back.stations.at(0).failures, 0u);
    const plchost::PollStats& s = poller.Stats();
    EXPECT_EQ(s.linefailures, 1u);
    EXPECT_EQ(s.reconnects, 1u);
    // The one request (N3..N4) of every scan while the line was down.
    EXPECT_EQ(s.linedown, 400u + 1);
    EXPECT_EQ(s.downms, 460.0);
    EXPECT_EQ(s.polls, s.answers + s.Errors());
    EXPECT_NE(plctool::StatsText(s).find("line: 1 failure, 1 reconnect (down 0.5 s)"), std::string::npos)
        << plctool::StatsText(s);
}
