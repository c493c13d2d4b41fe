// serve's scans of a tag list through a line's queue, against a queue of the
// test's own: the jobs the plan makes, the readings their answers decode
// into (values, bits at their offsets, every kind of failure), and the waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/line_scan.h"
#include "host/health/clock.h"

using namespace plcgw;

namespace {

std::vector<plchost::Tag> Tags(const std::string& rows) {
    std::vector<plchost::Tag> tags;
    std::string error;
    EXPECT_TRUE(plchost::ParseTagFile("name,station,element,type\n" + rows, "t.csv", 1, tags, error)) << error;
    return tags;
}

// The normal answer to a read job: registers holding their own address
// (d100 holds 0xA064), or every coil at an odd offset on.
std::vector<std::uint8_t> Answer(const Job& j) {
    const Action& a = j.action;
    std::vector<std::uint8_t> pdu{j.pdu[0]};
    if (a.kind == Kind::readwords) {
        pdu.push_back(static_cast<std::uint8_t>(2 * a.count));
        for (unsigned i = 0; i < a.count; ++i) {
            const unsigned v = (a.addr + i) & 0xFFFF;
            pdu.push_back(static_cast<std::uint8_t>(v >> 8)), pdu.push_back(static_cast<std::uint8_t>(v));
        }
    } else {
        pdu.push_back(static_cast<std::uint8_t>((a.count + 7) / 8));
        for (unsigned i = 0; i < (a.count + 7) / 8u; ++i) pdu.push_back(0xAA);
    }
    return pdu;
}

TEST(ScanAction, EachRequestIsTheModbusReadAClientWouldSend) {
    std::vector<plchost::Tag> tags = Tags("a,1,d100,u16\nb,1,d101,f32\nc,2,Y3,bool\n");
    plchost::CompileOptions co;
    co.blockreads = false;
    const std::vector<plchost::Request> plan = plchost::CompilePlan(tags, co);
    ASSERT_EQ(plan.size(), 2u);
    Action a;
    std::vector<std::uint8_t> pdu;
    std::string error;
    ASSERT_TRUE(ScanAction(plan[0], a, pdu, error)) << error;
    EXPECT_EQ(pdu, (std::vector<std::uint8_t>{0x03, 0xA0, 0x64, 0x00, 0x03}));
    EXPECT_EQ(a.kind, Kind::readwords);
    EXPECT_EQ(a.station, 1);
    ASSERT_TRUE(ScanAction(plan[1], a, pdu, error)) << error;
    EXPECT_EQ(pdu, (std::vector<std::uint8_t>{0x01, 0x60, 0x03, 0x00, 0x10}));  // Y3..Y18, one group
    EXPECT_EQ(a.station, 2);

    // What no Modbus read carries is refused, naming the request.
    plchost::Request block = plan[0];
    block.kind = plchost::RequestKind::block;
    EXPECT_FALSE(ScanAction(block, a, pdu, error));
    EXPECT_NE(error.find("station 1 d100"), std::string::npos) << error;
    plchost::Request big = plan[0];
    big.count = 126;
    EXPECT_FALSE(ScanAction(big, a, pdu, error));
    plchost::Request past = plan[0];
    past.element = 0x10000 - past.area.base - 2;  // its last registers past 0xFFFF
    EXPECT_FALSE(ScanAction(past, a, pdu, error));
}

TEST(ScanReadings, AnswersDecodeIntoTheTagsAndFailuresNameTheStation) {
    std::vector<plchost::Tag> tags = Tags("a,3,d100,u16\nb,3,d101,f32\nbit9,3,Y9,bool\nbit0,3,Y0,bool\n");
    plchost::CompileOptions co;
    co.blockreads = false;
    const std::vector<plchost::Request> plan = plchost::CompilePlan(tags, co);
    ASSERT_EQ(plan.size(), 2u);
    const plchost::Request& words = plan[0].area.kind == plchost::AreaKind::bit ? plan[1] : plan[0];
    const plchost::Request& bits = plan[0].area.kind == plchost::AreaKind::bit ? plan[0] : plan[1];

    plchost::ScanResult r;
    // Made in place: gcc 12 at -O3 takes a copied temporary's string for
    // one used uninitialized (-Wmaybe-uninitialized).
    r.readings.clear();
    r.readings.resize(tags.size());
    // d100 = 7, d101..d102 = 1.5f (0x3FC00000, big-endian word order ABCD).
    ScanReadings(tags, words, {0x03, 6, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00}, 1234, r);
    ScanReadings(tags, bits, {0x01, 2, 0x00, 0x02}, 1234, r);  // Y9 on, Y0 off
    ASSERT_TRUE(r.readings[0].ok() && r.readings[1].ok() && r.readings[2].ok() && r.readings[3].ok());
    EXPECT_EQ(r.readings[0].value.number, 7);
    EXPECT_EQ(r.readings[1].value.number, 1.5);
    EXPECT_EQ(r.readings[2].value.number, 1);
    EXPECT_EQ(r.readings[3].value.number, 0);
    EXPECT_EQ(r.readings[0].unixms, 1234);

    const struct {
        std::vector<std::uint8_t> answer;
        plchost::Kind failure;
        std::uint8_t excode;
        const char* says;
    } bad[] = {
        {{0x83, 0x02}, plchost::Kind::exception, 2, "station 3: exception 02"},
        {{0x83, 0x0B}, plchost::Kind::timeout, 0, "station 3: no answer"},
        {{0x83, 0x0A}, plchost::Kind::io, 0, "line is down"},
        {{0x03, 6, 0x00, 0x07}, plchost::Kind::badreply, 0, "does not fit the read"},  // short
        {{0x03, 4, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00}, plchost::Kind::badreply, 0, "does not fit"},  // count byte wrong
        {{}, plchost::Kind::badreply, 0, "does not fit"},
    };
    for (const auto& c : bad) {
        plchost::ScanResult f;
        f.readings.clear();
        f.readings.resize(tags.size());
        ScanReadings(tags, words, c.answer, 99, f);
        for (std::size_t i : words.tags) {
            const plchost::TagReading& g = f.readings[i];
            EXPECT_FALSE(g.ok()) << c.says;
            EXPECT_EQ(g.error.kind, c.failure) << c.says;
            EXPECT_EQ(g.error.excode, c.excode) << c.says;
            EXPECT_EQ(g.error.station, 3) << c.says;
            EXPECT_NE(g.error.text.find(c.says), std::string::npos) << g.error.text;
            EXPECT_NE(g.error.text.find(tags[i].ElementText()), std::string::npos) << g.error.text;
            EXPECT_EQ(g.unixms, 99);
        }
    }
}

TEST(LineScanner, ScansThroughTheQueueWithTheIntervalAsDeadline) {
    std::vector<plchost::Tag> tags = Tags("a,1,d100,u16\nb,1,d200,u16\n");
    plchost::CompileOptions co;
    co.blockreads = false;
    std::vector<Job> seen;
    std::vector<std::thread> answering;
    bool full = false;
    plchost::ManualClock clock;
    LineScanner scanner(
        "l",
        [&](Job j) {
            if (full) return false;
            seen.push_back(j);
            // Answered later, from another thread, as the line's thread does.
            answering.emplace_back([j] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                j.done(Answer(j));
            });
            return true;
        },
        nullptr, tags, plchost::CompilePlan(tags, co), &clock);
    std::atomic<bool> stop{false};
    std::vector<std::size_t> told;
    plchost::ScanResult r = scanner.Scan(500, stop, [&](const plchost::Request& q, const plchost::ScanResult&, bool) {
        told.push_back(q.tags[0]);
    });
    for (std::thread& t : answering) t.join();
    answering.clear();
    ASSERT_EQ(seen.size(), 2u);
    for (const Job& j : seen) {
        EXPECT_EQ(j.received, clock.Now());
        EXPECT_EQ(j.deadline, clock.Now() + 500000);  // on the line's clock, to the microsecond
        EXPECT_TRUE(j.alive && j.alive->load());
    }
    EXPECT_EQ(r.unixms, clock.UnixMs());
    EXPECT_EQ(told.size(), 2u);
    ASSERT_FALSE(r.interrupted);
    EXPECT_TRUE(r.readings[0].ok() && r.readings[1].ok());
    EXPECT_EQ(r.readings[0].value.number, 0xA064);
    EXPECT_EQ(r.readings[1].value.number, 0xA0C8);

    // A full queue is an error of the scan, not a value.
    full = true;
    r = scanner.Scan(500, stop);
    EXPECT_FALSE(r.readings[0].ok());
    EXPECT_NE(r.readings[0].error.text.find("queue is full"), std::string::npos) << r.readings[0].error.text;

    // A job never answered: the stop ends the wait, and the scan does not count.
    full = false;
    seen.clear();
    LineScanner silent("l", [&](Job j) { return seen.push_back(j), true; }, nullptr, tags,
                       plchost::CompilePlan(tags, co));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    r = silent.Scan(60000, stop);
    stopper.join();
    EXPECT_TRUE(r.interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    silent.Abandon();
    EXPECT_FALSE(seen[0].alive->load());
}

// A job the line never answers is given up at its deadline and a margin of
// 5 s on the line's clock, not a microsecond before, and each of its tags
// says so naming the station; the scan then counts.
TEST(LineScanner, AJobNeverAnsweredIsGivenUpAtItsDeadlineAndTheMarginOnTheClock) {
    std::vector<plchost::Tag> tags = Tags("a,4,d100,u16\n");
    plchost::CompileOptions co;
    co.blockreads = false;
    plchost::ManualClock clock;
    std::vector<Job> seen;
    LineScanner silent("l", [&](Job j) { return seen.push_back(j), true; }, nullptr, tags,
                       plchost::CompilePlan(tags, co), &clock);
    std::atomic<bool> stop{false}, done{false};
    plchost::ScanResult r;
    std::thread scan([&] {
        r = silent.Scan(500, stop);
        done = true;
    });
    const auto waits = [&](std::uint64_t after) {
        for (int i = 0; i < 5000 && clock.Waits() <= after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return clock.Waits() > after;
    };
    ASSERT_TRUE(waits(0));
    clock.AdvanceMs(500 + 5000 - 1);
    const std::uint64_t w = clock.Waits();
    ASSERT_TRUE(waits(w));  // it looked at the clock again, and waits on
    EXPECT_FALSE(done.load());
    clock.AdvanceMs(1);
    scan.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(r.interrupted);
    EXPECT_EQ(r.readings[0].error.kind, plchost::Kind::timeout);
    EXPECT_EQ(r.readings[0].error.text, "station 4: the line gave no answer to the scan's read of d100");
    EXPECT_EQ(r.ms, 5500.0);
}

}  // namespace
