// The host library's field tools, in process and on ptys: the local echo and
// collisions, the RS-485 options on a port that refuses them, the trace file
// written, read back and replayed, the scan of a line with several stations,
// the USB latency timer and the port list from fake system folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/session/driver.h"
#include "host/line/echo.h"
#include "host/field/probe.h"
#include "host/field/scan.h"
#include "host/line/line_description.h"
#include "host/line/usb_latency.h"
#include "host/line/ports.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/field/tracefile.h"
#include "host/line/transport.h"
#include "sim/replay.h"
#include "sim/sim.h"
#include "sim/simserve.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using testhost::Ok;

using plchost::Session;
using plchost::SessionOptions;
using plchost::Trace;
using plchost::Transport;

// Fixture for the tests that need the real driver. gtest builds a fresh object for each test, so
// registers, faults and counters set in one test can't leak into the next. Sessions made in the
// test bodies are handed these members and, being locals, are gone before the members are
// destroyed.
class Field : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const char* path = std::getenv("PLCRTU_DRIVER");
        // PLCRTU_DRIVER picks another driver, else the default path is used. A failed ASSERT in
        // SetUp makes gtest skip the test body, so no session runs on a driver that did not load.
        ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
        // Each register tells its own address: register a holds 1000 + a, so three words read from
        // address 2 must be 1002, 1003, 1004. Registers from 16 up are not set here.
        for (unsigned a = 0; a < 16; ++a) sim.SetRegister(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(1000 + a));
    }
    plchost::Driver driver;
    plcsim::Controller sim{1};
    Trace quiet;
};

// --- echo ------------------------------------------------------------------

TEST_F(Field, EchoIsReadBackBeforeTheReply) {
    sim.SetEcho(true);
    // The simulator must send the echo and the wrapper must expect it. With only one of the two,
    // the session would take an echo for a reply or a reply for an echo.
    auto line = plchost::WithEcho(plcsim::OpenSim(sim), {});
    Session session(driver, *line, SessionOptions{}, quiet);
    std::vector<std::uint16_t> words;
    std::string error;
    ASSERT_TRUE(Ok(session.ReadWords('N', 1, 2, 3, words)));
    EXPECT_EQ(words, (std::vector<std::uint16_t>{1002, 1003, 1004}));
    ASSERT_TRUE(Ok(session.WriteWords('N', 1, 0, {7, 8})));
    EXPECT_EQ(sim.Register(1), 8);
    EXPECT_EQ(session.Counters().collisions, 0u);
    // One echo for the read and one for the write. A hidden retry would show up here as a third.
    EXPECT_EQ(sim.GetStats().echoes, 2u);
}

// A damaged echo is counted as a collision and costs one try. The first half damages a single echo
// and the read recovers. The second damages them all until the tries run out.
TEST_F(Field, DamagedEchoIsACollisionAndTriedAgain) {
    sim.SetEcho(true);
    auto line = plchost::WithEcho(plcsim::OpenSim(sim), {});
    Session session(driver, *line, SessionOptions{}, quiet);
    std::vector<std::uint16_t> words;
    std::string error;
    sim.ForceEchoDamage();
    ASSERT_TRUE(Ok(session.ReadWords('N', 1, 0, 1, words)));
    EXPECT_EQ(words, std::vector<std::uint16_t>{1000});
    EXPECT_EQ(session.Counters().collisions, 1u);
    // The collided try and the good one after it.
    EXPECT_EQ(session.Counters().tries, 2u);

    // Every echo damaged: each try collides, and the error says so.
    plcsim::Faults f;
    ASSERT_TRUE(plcsim::ParseFaults("echo=1", f, error)) << error;
    sim.SetFaults(f, 3);
    const plchost::Error e = session.ReadWords('N', 1, 0, 1, words);
    EXPECT_EQ(e.kind, plchost::Kind::badreply) << e.text;
    EXPECT_NE(e.text.find("collision on the bus: sent 01 03"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("after 3 tries"), std::string::npos) << e.text;
    // The counter runs on over the session's life: one collision from the first read plus three
    // from the tries that all failed.
    EXPECT_EQ(session.Counters().collisions, 4u);
}

TEST_F(Field, EchoExpectedOnALineWithoutOneSaysSoAndIsNotRetried) {
    // SetEcho is not called, so the wrapper waits for an echo that this line never gives.
    auto line = plchost::WithEcho(plcsim::OpenSim(sim), {});
    Session session(driver, *line, SessionOptions{}, quiet);
    std::vector<std::uint16_t> words;
    // The reply comes where the echo should: it is not the request.
    plchost::Error e = session.ReadWords('N', 1, 0, 1, words);
    EXPECT_EQ(e.kind, plchost::Kind::badreply) << e.text;
    EXPECT_NE(e.text.find("collision"), std::string::npos) << e.text;

    // A station that stays silent leaves no echo at all: the line is not
    // what it was said to be, which no retry mends.
    sim.SetStation(9);
    // The read above has already used tries, so only the difference tells what the next read
    // costs.
    const unsigned long before = session.Counters().tries;
    e = session.ReadWords('N', 1, 0, 1, words);
    // Wrong bytes in the echo's place are badreply, as any collision is, while no bytes at all are
    // io. The kinds must stay apart, since the second ends after a single try.
    EXPECT_EQ(e.kind, plchost::Kind::io) << e.text;
    EXPECT_NE(e.text.find("no echo"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("leave out --echo"), std::string::npos) << e.text;
    EXPECT_EQ(session.Counters().tries - before, 1u);
}

// --- the trace file ----------------------------------------------------------

struct TempFile {
    std::string path;
    // A file left behind by an aborted run is removed first, so that a test can't read old records
    // by mistake.
    explicit TempFile(const std::string& name) : path(::testing::TempDir() + name) { std::remove(path.c_str()); }
    ~TempFile() { std::remove(path.c_str()); }
};

// The answer a session got to one command: the data or the error.
std::string Outcome(Session& s, int k) {
    std::vector<std::uint16_t> words;
    plchost::Error e;
    // Later answers depend on earlier commands: k = 5 writes 5, 5 to registers 10 and 11, and the
    // block read of registers 0 to 39 at k = 6 covers them. The commands must therefore run in the
    // same order in both sessions that are compared.
    switch (k % 4) {
    case 0: e = s.ReadWords('N', 1, 0, 4, words); break;
    case 1: e = s.WriteWords('N', 1, 10, {static_cast<std::uint16_t>(k), 5}); break;
    case 2: e = s.BlockRead('N', 1, 0, 40, words); break;
    default: e = s.ReadWords('N', 1, 100, 2, words); break;  // the exception faults land here too
    }
    // Kind and wording both go into the string, so comparing two outcomes compares the whole error
    // and not just that there was one.
    std::string out = e.ok() ? "ok" : "error: " + std::string(plchost::KindName(e.kind)) + ": " + e.text;
    for (auto w : words) out += " " + std::to_string(w);
    return out;
}

// Records a session on a faulty line, checks the records, then plays them to a second session and
// expects the same 24 outcomes. The recording has its own block, so its session, line and trace
// are gone before the file is read.
TEST_F(Field, TraceFileWrittenReadBackAndReplayedGivesTheSameAnswers) {
    TempFile file("field_trace.jsonl");
    std::vector<std::string> first;
    {
        std::FILE* json = std::fopen(file.path.c_str(), "w");
        ASSERT_NE(json, nullptr);
        Trace trace;
        trace.SetJson(json, {});
        plcsim::Faults f;
        std::string error;
        ASSERT_TRUE(plcsim::ParseFaults("corrupt=0.15,station=0.1,drop=0.1,exception=0.1", f, error)) << error;
        sim.SetFaults(f, 11);
        auto line = plcsim::OpenSim(sim);
        SessionOptions so;
        so.tries = 2;
        Session session(driver, *line, so, trace);
        // 24 commands are six of each kind in Outcome, enough for the faults checked further down
        // to turn up.
        for (int k = 0; k < 24; ++k) first.push_back(Outcome(session, k));
        // stdio buffers what is written, so the file is closed before ReadTraceFile opens it.
        // Nothing may be traced after this point.
        std::fclose(json);
    }

    std::vector<plchost::TraceRecord> records;
    std::string error;
    ASSERT_TRUE(plchost::ReadTraceFile(file.path, records, error)) << error;
    ASSERT_FALSE(records.empty());
    // verdicts is indexed by the enum's number, so a Verdict with a value of 9 or more needs a
    // longer array.
    unsigned sent = 0, verdicts[9] = {};
    for (const auto& r : records) {
        sent += r.sent;
        ++verdicts[static_cast<int>(r.verdict)];
        EXPECT_FALSE(r.bytes.empty());
    }
    // The sent flag and the sent verdict are separate fields of a record and must agree.
    EXPECT_EQ(verdicts[static_cast<int>(plchost::Verdict::sent)], sent);
    // The faults drawn show up as what they are.
    EXPECT_GT(verdicts[static_cast<int>(plchost::Verdict::good)], 0u);
    EXPECT_GT(verdicts[static_cast<int>(plchost::Verdict::badcrc)], 0u);
    EXPECT_GT(verdicts[static_cast<int>(plchost::Verdict::otherstation)], 0u);
    EXPECT_GT(verdicts[static_cast<int>(plchost::Verdict::exception)], 0u);
    // The first record has nothing before it to measure a gap from, which -1 stands for. Later
    // ones carry a real gap, which may be 0.
    EXPECT_EQ(records.front().gap, -1);
    EXPECT_GE(records.back().gap, 0);

    // A fresh controller that knows nothing but the trace.
    plcsim::Controller blank(1);
    plcsim::Replay replay(records);
    EXPECT_EQ(replay.Requests(), sent);
    replay.Attach(blank);
    auto line = plcsim::OpenSim(blank);
    SessionOptions so;
    // The same number of tries as in the recording. With another number the session would repeat
    // failed requests more or less often, and its requests would no longer line up with the
    // recorded ones.
    so.tries = 2;
    Session again(driver, *line, so, quiet);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(Outcome(again, k), first[static_cast<std::size_t>(k)]) << "command " << k;
}

TEST(TraceFile, BadLinesAreNamed) {
    struct Case {
        const char* line;
        const char* says;
    } cases[] = {
        {"not json", "not a JSON object"},
        {R"({"direction":"up","bytes":"01"})", "direction"},
        {R"({"direction":"sent","bytes":"0G"})", "bytes"},
        {R"({"direction":"sent","bytes":"0"})", "bytes"},
        {R"({"direction":"sent","bytes":"01","verdict":"fine"})", "unknown verdict"},
    };
    // Each bad line breaks one rule: no JSON at all, an unknown direction, a digit that is not
    // hex, half a byte, an unknown verdict.
    for (const Case& c : cases) {
        TempFile file("field_bad.jsonl");
        {
            // The inner block closes the stream, which puts the text on disk before it is read
            // back.
            std::ofstream out(file.path);
            out << R"({"direction":"sent","bytes":"01 03 00 00 00 01 84 0A","verdict":"sent"})" << "\n" << c.line << "\n";
        }
        std::vector<plchost::TraceRecord> records;
        std::string error;
        EXPECT_FALSE(plchost::ReadTraceFile(file.path, records, error)) << c.line;
        EXPECT_NE(error.find(":2: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// A line whose answer comes only after the host has given up on it.
class LateLine : public Transport {
public:
    explicit LateLine(plcsim::Controller& c) : controller_(c) {}
    std::string Name() const override { return "late line"; }
    // Left empty on purpose: if a flush dropped the held answer, it could never arrive late.
    void Flush() override {}
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
        // The controller answers at once, but the bytes are kept back. A new request replaces an
        // answer that nobody fetched.
        held_ = controller_.Handle(data, n).bytes;
        return plchost::Error{};
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        // Nothing while the host waits; there once it looks again at once.
        got = 0;
        // A call that is ready to wait gets nothing, and without really waiting, so the test stays
        // fast. Only a call with a timeout of 0 gets the held bytes. No bytes and no error is how
        // a timeout looks to the caller.
        if (timeoutms > 0 || held_.empty()) return plchost::Error{};
        got = std::min(max, held_.size());
        std::copy(held_.begin(), held_.begin() + static_cast<long>(got), buf);
        held_.clear();
        return plchost::Error{};
    }

private:
    plcsim::Controller& controller_;
    std::vector<std::uint8_t> held_;
};

TEST_F(Field, AnAnswerAfterTheTimeoutIsTracedAsLate) {
    TempFile file("field_late.jsonl");
    std::FILE* json = std::fopen(file.path.c_str(), "w");
    ASSERT_NE(json, nullptr);
    Trace trace;
    trace.SetJson(json, {});
    LateLine line(sim);
    SessionOptions so;
    so.tries = 2;
    so.timeoutms = 5;
    Session session(driver, line, so, trace);
    std::vector<std::uint16_t> words;
    EXPECT_EQ(session.ReadWords('N', 1, 0, 1, words).kind, plchost::Kind::timeout);
    // Two requests were answered late, but only the first answer is found, when the session looks
    // at the line before its second try. After the last try nothing looks again.
    EXPECT_EQ(session.Counters().late, 1u);
    std::string error;
    std::fclose(json);
    std::vector<plchost::TraceRecord> records;
    ASSERT_TRUE(plchost::ReadTraceFile(file.path, records, error)) << error;
    std::vector<plchost::Verdict> verdicts;
    for (const auto& r : records) verdicts.push_back(r.verdict);
    // sent, (timeout), the first answer late before the second request, sent, (timeout).
    EXPECT_EQ(verdicts, (std::vector<plchost::Verdict>{plchost::Verdict::sent, plchost::Verdict::late,
                                                       plchost::Verdict::sent}));
    // Station 1, function 03, two data bytes, 03 E8 = 1000 from register 0, then the CRC. The late
    // record keeps the whole frame.
    EXPECT_EQ(plchost::Hex(records[1].bytes), "01 03 02 03 E8 B8 FA");
}

// --- scan ------------------------------------------------------------------

// Several simulated stations on one line: each hears every request.
class Bus : public Transport {
public:
    // Each controller gets a line of its own, and the bus hands the traffic round. The controllers
    // are not owned and must outlive the bus.
    explicit Bus(std::vector<plcsim::Controller*> stations) {
        for (auto* c : stations) lines_.push_back(plcsim::OpenSim(*c));
    }
    std::string Name() const override { return "bus"; }
    void Flush() override {
        for (auto& l : lines_) l->Flush();
    }
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
        for (auto& l : lines_) {
            plchost::Error e = l->Send(data, n);
            if (!e.ok()) return e;
        }
        return plchost::Error{};
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        // The first line with bytes wins, and the others keep theirs for a later call. That is
        // enough while the stations have different addresses, since then only one answers a
        // request. A silent line is given the full timeout before the next is asked.
        got = 0;
        for (auto& l : lines_) {
            plchost::Error e = l->Recv(buf, max, timeoutms, got);
            if (!e.ok() || got > 0) return e;
        }
        return plchost::Error{};
    }

private:
    std::vector<std::unique_ptr<Transport>> lines_;
};

// A line at the wrong speed: every request draws a few bytes that make no frame.
class GarbledLine : public Transport {
public:
    std::string Name() const override { return "garbled"; }
    void Flush() override { pending_ = 0; }
    plchost::Error Send(const std::uint8_t*, std::size_t) override {
        pending_ = 3;
        return plchost::Error{};
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned, std::size_t& got) override {
        got = 0;
        // A buffer too small for the junk gets nothing, and the junk stays pending.
        if (!pending_ || max < pending_) return plchost::Error{};
        const std::uint8_t junk[] = {0xFE, 0x00, 0x7F};
        std::copy(junk, junk + pending_, buf);
        got = pending_;
        // The junk comes once per request: the next Recv finds silence, as after the end of a
        // frame.
        pending_ = 0;
        return plchost::Error{};
    }

private:
    std::size_t pending_ = 0;
};

TEST_F(Field, ScanFindsExactlyTheStationsOnTheLine) {
    plcsim::Controller five(5), twohundred(200);
    // The fault is used up by one answer: station 200 replies with an exception in the first
    // setting and with registers in the second, as the checks at the end expect.
    twohundred.ForceFault(plcsim::Fault::exception);  // an answer all the same
    std::vector<plchost::ScanSetting> settings(3);
    settings[0].line.baud = 9600;
    settings[1].line.baud = 19200;
    settings[1].line.parity = 'E';
    settings[2].line.baud = 38400;  // the stations are not at this speed
    unsigned opened = 0;
    // Stands in for opening a port at a given speed. The counter shows that Scan opens the line
    // once per setting and not once per station.
    plchost::LineOpener open = [&](const plchost::LineSettings& l, std::unique_ptr<Transport>& out) {
        ++opened;
        if (l.baud == 38400) out = std::make_unique<GarbledLine>();
        else out = std::make_unique<Bus>(std::vector<plcsim::Controller*>{&sim, &five, &twohundred});
        return plchost::Error{};
    };
    std::vector<unsigned> stations;
    std::string error;
    ASSERT_TRUE(plchost::ParseStations("1-247", stations, error)) << error;
    unsigned heard = 0;
    plchost::Scan(driver, open, stations, 'N', 0, settings, quiet,
                  [&](const plchost::ScanSetting&, const plchost::ScanHit&) { ++heard; });
    EXPECT_EQ(opened, 3u);
    // Three stations at each of the two speeds that work. The garbled speed must not count as
    // heard.
    EXPECT_EQ(heard, 6u);
    EXPECT_TRUE(settings[2].hits.empty());
    // Every one of the 247 addresses drew junk. That is counted apart from hits, because it hints
    // at a wrong speed and not at a station.
    EXPECT_EQ(settings[2].garbled, 247u);
    // The garbled setting has been checked, and the loop below expects three hits in every setting
    // left.
    settings.pop_back();
    for (const auto& s : settings) {
        ASSERT_EQ(s.hits.size(), 3u);
        EXPECT_EQ(s.hits[0].station, 1u);
        EXPECT_EQ(s.hits[0].answer, "registers");
        EXPECT_EQ(s.hits[1].station, 5u);
        EXPECT_EQ(s.hits[2].station, 200u);
        EXPECT_EQ(s.garbled, 0u);
    }
    EXPECT_NE(settings[0].hits[2].answer.find("exception 04"), std::string::npos) << settings[0].hits[2].answer;
    EXPECT_EQ(settings[1].hits[2].answer, "registers");
    // The wait per station follows the speed: shorter at a higher one.
    EXPECT_GT(plchost::ScanTimeoutMs(settings[0].line), plchost::ScanTimeoutMs({115200, 'N', 1}));
    EXPECT_LT(plchost::ScanTimeoutMs({115200, 'N', 1}), 40u);
}

TEST(ScanLists, ParseAndRefuse) {
    std::vector<unsigned> st;
    std::string error;
    // A scan goes through the addresses in order, whatever order they came in.
    ASSERT_TRUE(plchost::ParseStations("200,1-3", st, error)) << error;
    EXPECT_EQ(st, (std::vector<unsigned>{1, 2, 3, 200}));
    // Outside 1 to 247, a range turned round, half a range, empty items, and 2 named twice. "+5"
    // and " 5" are here because the C number functions would accept both.
    for (const char* bad : {"0", "248", "5-3", "1-", "x", "", "1,,2", "1,", "1-3,2", "+5", " 5"}) {
        EXPECT_FALSE(plchost::ParseStations(bad, st, error)) << bad;
    }
    std::vector<unsigned> bauds;
    ASSERT_TRUE(plchost::ParseBauds("9600,19200", bauds, error));
    EXPECT_FALSE(plchost::ParseBauds("9600,fast", bauds, error));
    // A rate no port here is set to is refused before the sweep, not at it.
    EXPECT_FALSE(plchost::ParseBauds("9600,14400", bauds, error));
    EXPECT_EQ(error, "bad baud rate '14400': expected one of " + plchost::BaudList());
    std::vector<char> par;
    ASSERT_TRUE(plchost::ParseParities("N,E,O", par, error));
    EXPECT_FALSE(plchost::ParseParities("N,X", par, error));
}

TEST(Probe, PercentilesAndTheRecommendedTimeout) {
    plchost::ProbeStats s;
    // With the times 1 to 100 each percentile equals its rank, so p50 must be 50 and p99 must be
    // 99.
    for (int i = 1; i <= 100; ++i) s.times.push_back(i);
    plchost::Summarise(s, {9600, 'N', 1}, 8, 7);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.p50, 50);
    EXPECT_EQ(s.p99, 99);
    EXPECT_EQ(s.max, 100);
    // 15 bytes of 10 bits at 9600 baud are 15.6 ms, plus 1.5 times 100 ms.
    EXPECT_EQ(s.recommendedms, 166u);
}

// --- fake system folders: latency timer and port list ------------------------

#if !defined(_WIN32)

struct FakeRoot {
    std::string dir;
    FakeRoot() {
        // mkdtemp writes the chosen name over the X's, so this must be an array that can be
        // changed and not a pointer to a literal.
        char tmpl[] = "/tmp/plcrtu-field-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~FakeRoot() { std::system(("rm -rf '" + dir + "'").c_str()); }
    void File(const std::string& rel, const std::string& text) {
        std::system(("mkdir -p \"$(dirname '" + dir + "/" + rel + "')\"").c_str());
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the call returns.
        std::ofstream(dir + "/" + rel) << text;
    }
    void Link(const std::string& rel, const std::string& target) {
        std::system(("mkdir -p \"$(dirname '" + dir + "/" + rel + "')\"").c_str());
        // The target is stored as given and is resolved from the link's own folder: ../../ttyUSB0
        // in serial/by-id leads to ttyUSB0 at the top of the fake root.
        symlink(target.c_str(), (dir + "/" + rel).c_str());
    }
};

TEST(Latency, AdviceOnlyAboveOneMillisecond) {
    FakeRoot sys, dev;
    sys.File("bus/usb-serial/devices/ttyUSB0/latency_timer", "16\n");
    sys.File("bus/usb-serial/devices/ttyUSB1/latency_timer", "1\n");
    dev.File("ttyUSB0", "");
    dev.Link("serial/by-id/usb-Adapter_A1-if00-port0", "../../ttyUSB0");

    EXPECT_EQ(plchost::LatencyTimerMs("/dev/ttyUSB0", sys.dir), 16);
    EXPECT_EQ(plchost::LatencyTimerMs("/dev/ttyUSB1", sys.dir), 1);
    // No latency_timer file for this port, which gives -1 and not 0, so that it can't pass for a
    // real setting.
    EXPECT_EQ(plchost::LatencyTimerMs("/dev/ttyS0", sys.dir), -1);
    const std::string byid = dev.dir + "/serial/by-id/usb-Adapter_A1-if00-port0";
    // The by-id name has no entry of its own in the fake sys folder. The link has to be followed
    // to ttyUSB0 first.
    EXPECT_EQ(plchost::LatencyTimerMs(byid, sys.dir), 16);

    const std::string advice = plchost::LatencyAdvice(byid, sys.dir);
    EXPECT_NE(advice.find("latency timer is 16 ms"), std::string::npos) << advice;
    // The command names the real /sys although the value came from the fake folder, since it is
    // text for the user to run.
    EXPECT_NE(advice.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), std::string::npos)
        << advice;
    EXPECT_EQ(plchost::LatencyAdvice("/dev/ttyUSB1", sys.dir), "");
    EXPECT_EQ(plchost::LatencyAdvice("/dev/ttyS0", sys.dir), "");
}

TEST(Ports, ByIdNamesWithTargetsThenTheTtys) {
    FakeRoot sys, dev;
    // Created out of order, and with tty1, ttyprintk and null among them, which must not be
    // listed.
    for (const char* n : {"ttyS0", "ttyS1", "ttyUSB10", "ttyUSB2", "ttyACM0", "tty1", "ttyprintk", "null"})
        dev.File(n, "");
    dev.Link("serial/by-id/usb-Adapter_A1-if00-port0", "../../ttyUSB2");
    sys.File("class/tty/ttyS0/type", "4\n");
    sys.File("class/tty/ttyS1/type", "0\n");  // no UART behind it

    const auto ports = plchost::ListPorts(dev.dir, sys.dir);
    std::vector<std::string> names, kinds;
    for (const auto& p : ports) {
        names.push_back(p.name.substr(dev.dir.size()));
        kinds.push_back(p.kind);
    }
    // ttyUSB2 comes before ttyUSB10, so the numbers are compared as numbers; as text, 10 would
    // come first. ttyUSB2 is listed under its own name too, though the by-id entry points to it.
    // ttyS1 is left out for its type 0.
    EXPECT_EQ(names, (std::vector<std::string>{"/serial/by-id/usb-Adapter_A1-if00-port0", "/ttyS0", "/ttyUSB2",
                                               "/ttyUSB10", "/ttyACM0"}));
    EXPECT_EQ(kinds, (std::vector<std::string>{"by-id", "ttyS", "ttyUSB", "ttyUSB", "ttyACM"}));
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0].target, dev.dir + "/ttyUSB2");
}

// --- RS-485 and RTS on a port that has neither -------------------------------

TEST_F(Field, Rs485OnAPtyIsRefusedOnceAndTheLineStillWorks) {
    std::string path;
    std::unique_ptr<plchost::Transport> controllerEnd, line;
    // The pty gives two ends: path is opened below as if it were a serial port, and controllerEnd
    // receives what is sent there.
    plchost::Error opened = plchost::OpenPty(path, controllerEnd);
    ASSERT_TRUE(opened.ok()) << opened.text;
    plchost::SerialOptions o;
    o.rs485 = true;
    o.rtsDelayBeforeUs = 500;
    o.rtsToggle = true;
    std::string notes;
    // A refused option is no error: the port opens all the same, and the refusals are put in
    // notes.
    opened = plchost::OpenSerial(path, {}, o, line, notes);
    ASSERT_TRUE(opened.ok()) << opened.text;
    // One line for each refusal, each naming the port and going on.
    EXPECT_NE(notes.find(path + " refuses RS-485 mode (Inappropriate ioctl for device)"), std::string::npos) << notes;
    EXPECT_NE(notes.find("has no RTS line"), std::string::npos) << notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2) << notes;
    // The first and the last place found are the same, so the refusal is said once.
    EXPECT_EQ(notes.find("refuses RS-485"), notes.rfind("refuses RS-485"));

    const std::uint8_t frame[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    // Taken before Send, so the time noted for the last byte can't be earlier.
    const std::uint64_t before = plchost::NowMicros();
    const plchost::Error sent = line->Send(frame, sizeof frame);
    ASSERT_TRUE(sent.ok()) << sent.text;
    EXPECT_GE(line->LastByteSentMicros(), before);
    std::uint8_t got[16];
    std::size_t n = 0;
    // A pty may hand the frame over in pieces, so they are gathered until 8 bytes are in. Ten
    // waits of 200 ms bound the loop at about 2 s if bytes are missing.
    for (int i = 0; i < 10 && n < 8; ++i) {
        std::size_t k = 0;
        const plchost::Error e = controllerEnd->Recv(got + n, sizeof got - n, 200, k);
        ASSERT_TRUE(e.ok()) << e.text;
        n += k;
    }
    ASSERT_EQ(n, 8u);
    // The frame ends in 0x0A on purpose or not, but it is a useful byte: a terminal with output
    // processing on would send it as 0D 0A, so equality also shows that the port is in raw mode.
    EXPECT_TRUE(std::equal(frame, frame + 8, got));
}

#endif

}  // namespace
