// The host library's session does all that a call asks or fails saying why:
// over-limit counts, an area of the wrong kind, an input area written, and
// elements past the end of the 16-bit address space are refused before a
// byte is sent; a plan whose frames do not cover the request is refused.
// Through the loaded driver and the in-process simulated controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/session/driver.h"
#include "host/line/stop.h"
#include "host/modbus.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

using plchost::Session;
using Words = std::vector<std::uint16_t>;

Words Count(std::size_t n) {
    Words w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint16_t>(i + 1);
    return w;
}

struct Fixture {
    plchost::Driver driver;
    plcsim::Controller sim{1};
    std::unique_ptr<plchost::Transport> line = plcsim::OpenSim(sim);
    plchost::Trace quiet;
    std::unique_ptr<Session> session;

    Fixture() {
        std::string error;
        const char* path = std::getenv("PLCRTU_DRIVER");
        EXPECT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
        session = std::make_unique<Session>(driver, *line, plchost::SessionOptions{}, quiet);
    }
};

struct Refusal {
    const char* name;
    std::function<plchost::Error(Session&)> call;
    const char* says;  // what the error must hold
};

// Each of these was, at some time, sent cut short, wrapped into another area
// or built into a frame of quantity 0, and reported as done.
const Refusal REFUSALS[] = {
    {"BlockRead_700_words", [](Session& s) { Words w; return s.BlockRead('N', 1, 0, 700, w); },
     "700 words: BlockRead takes 1 to 640 words"},
    {"BlockRead_0_words", [](Session& s) { Words w; return s.BlockRead('N', 1, 0, 0, w); },
     "0 words: BlockRead takes 1 to 640"},
    {"ReadWords_126", [](Session& s) { Words w; return s.ReadWords('N', 1, 0, 126, w); },
     "126 words: ReadWords takes 1 to 125 words"},
    {"ReadBits_126_groups",
     [](Session& s) { std::vector<std::uint8_t> b; return s.ReadBits('Y', 1, 0, 126, b); },
     "126 groups of 16 bits: ReadBits takes 1 to 125"},
    {"WriteWords_641", [](Session& s) { return s.WriteWords('N', 1, 0, Count(641)); },
     "641 words: WriteWords takes 1 to 640 words"},
    {"WriteWords_none", [](Session& s) { return s.WriteWords('N', 1, 0, {}); },
     "0 words: WriteWords takes 1 to 640"},
    {"BlockWrite_3201", [](Session& s) { return s.BlockWrite('R', 1, 0, Count(3201)); },
     "3201 words: BlockWrite takes 1 to 3200 words"},
    {"SetBit_on_a_word_area", [](Session& s) { return s.SetBit('N', 1, 5, true); },
     "N is a word area; SetBit works on bit areas"},
    {"SetBit_on_an_input", [](Session& s) { return s.SetBit('X', 1, 1, true); },
     "X is an input area and cannot be written"},
    {"ReadWords_on_a_bit_area", [](Session& s) { Words w; return s.ReadWords('Y', 1, 0, 2, w); },
     "Y is a bit area; ReadWords works on word areas"},
    {"WriteWords_on_a_bit_area", [](Session& s) { return s.WriteWords('M', 1, 0, {1}); },
     "M is a bit area"},
    {"unknown_letter", [](Session& s) { Words w; return s.ReadWords('b', 1, 0, 1, w); },
     "no area has the letter 'b'"},
    // j starts at 0xF4C0: j3000 is address 0x0078, N120.
    {"ReadWords_that_wrap", [](Session& s) { Words w; return s.ReadWords('j', 1, 3000, 125, w); },
     "j3000..j3124 run past the end of the 16-bit Modbus address space; the last element of j is j2879"},
    {"WriteWords_that_wrap", [](Session& s) { return s.WriteWords('d', 1, 24575, {7, 8}); },
     "d24575..d24576 run past the end"},
    {"BlockRead_that_wraps", [](Session& s) { Words w; return s.BlockRead('N', 1, 65500, 100, w); },
     "the last element of N is N65535"},
    {"BlockWrite_that_wraps", [](Session& s) { return s.BlockWrite('j', 1, 2000, Count(900)); },
     "the last element of j is j2879"},
    {"ReadBits_that_wrap",
     [](Session& s) { std::vector<std::uint8_t> b; return s.ReadBits('E', 1, 0x16F8, 2, b); },
     "the last element of E is E5887"},
    {"SetBit_that_wraps", [](Session& s) { return s.SetBit('C', 1, 8000, true); },
     "C8000 lies past the end"},
};

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, NothingIsSentAndTheErrorSaysWhy) {
    Fixture f;
    const plchost::Error e = GetParam().call(*f.session);
    EXPECT_EQ(e.kind, plchost::Kind::refused) << e.text;
    EXPECT_EQ(e.station, 1);
    EXPECT_NE(e.text.find(GetParam().says), std::string::npos) << e.text;
    EXPECT_EQ(f.sim.GetStats().requests, 0u) << "a refused call sent a frame";
}

INSTANTIATE_TEST_SUITE_P(Session, Refused, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// The limits themselves and the last element of an area are taken, in full.
TEST(SessionLimits, TheLargestCallsAndTheLastElementsAreCarriedOut) {
    Fixture f;
    Session& s = *f.session;
    std::string e;
    const Words block = Count(640);
    ASSERT_TRUE(Ok(s.WriteWords('N', 1, 0, block)));
    Words back;
    ASSERT_TRUE(Ok(s.BlockRead('N', 1, 0, 640, back)));
    EXPECT_EQ(back, block);

    const Words big = Count(3200);
    ASSERT_TRUE(Ok(s.BlockWrite('R', 1, 0, big)));
    EXPECT_EQ(f.sim.Register(0x5000 + 3199), 3200);

    // j2879 is the register at 0xFFFF; d24575 likewise.
    ASSERT_TRUE(Ok(s.WriteWords('j', 1, 2879, {0x1234})));
    EXPECT_EQ(f.sim.Register(0xFFFF), 0x1234);
    ASSERT_TRUE(Ok(s.ReadWords('d', 1, 24575 - 124, 125, back)));
    EXPECT_EQ(back.size(), 125u);
    EXPECT_EQ(back.back(), 0x1234);
    std::vector<std::uint8_t> bits;
    ASSERT_TRUE(Ok(s.SetBit('E', 1, 5887, true)));
    ASSERT_TRUE(Ok(s.ReadBits('E', 1, 5887 - 15, 1, bits)));
    ASSERT_EQ(bits.size(), 16u);
    EXPECT_EQ(bits[15], 1);
}

// A failed call's error tells how it failed, for whom, and the controller's
// code when it answered with an exception: no need to ask the session after.
TEST(SessionError, EachFailureSaysItsKindStationAndCode) {
    struct Case {
        plcsim::Fault fault;
        plchost::Kind kind;
        std::uint8_t excode;
        const char* says;
    };
    const Case cases[] = {
        {plcsim::Fault::exception, plchost::Kind::exception, plchost::modbus::EX_DEVICE_FAILURE, "from station 1"},
        {plcsim::Fault::drop, plchost::Kind::timeout, 0, "timeout after 1 try"},
        {plcsim::Fault::truncate, plchost::Kind::timeout, 0, "from station 1"},
        {plcsim::Fault::station, plchost::Kind::timeout, 0, "frames of other stations"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.session->SetTries(1);
        f.session->SetTimeoutMs(50);
        f.sim.ForceFault(c.fault);
        Words w{1, 2};
        const plchost::Error e = f.session->ReadWords('N', 1, 0, 2, w);
        EXPECT_EQ(e.kind, c.kind) << plcsim::FaultName(c.fault) << ": " << e.text;
        EXPECT_EQ(e.station, 1) << plcsim::FaultName(c.fault);
        EXPECT_EQ(e.excode, c.excode) << plcsim::FaultName(c.fault);
        EXPECT_NE(e.text.find(c.says), std::string::npos) << plcsim::FaultName(c.fault) << ": " << e.text;
        EXPECT_TRUE(w.empty()) << plcsim::FaultName(c.fault) << ": a failed read left words";
        // The next call goes through and says so.
        const plchost::Error next = f.session->ReadWords('N', 1, 0, 2, w);
        EXPECT_TRUE(next.ok()) << next.text;
        EXPECT_TRUE(next.text.empty());
        EXPECT_EQ(w.size(), 2u);
    }
}

// A stopped line says so, and is no refusal of the input.
TEST(SessionError, AStopIsToldAsAStop) {
    Fixture f;
    plchost::StopSignal stop;
    f.line->SetStop(&stop);
    stop.Request();
    Words w;
    const plchost::Error e = f.session->ReadWords('N', 1, 0, 2, w);
    EXPECT_EQ(e.kind, plchost::Kind::stopped) << e.text;
    EXPECT_EQ(f.sim.GetStats().requests, 0u);
    f.line->SetStop(nullptr);
}

// A driver that does not load is the line's failure, named by its path.
TEST(SessionError, ADriverThatDoesNotLoadIsAnIoErrorNamingItsPath) {
    plchost::Driver d;
    const plchost::Error e = d.Load("no-such-folder/libplcrtu.so");
    EXPECT_EQ(e.kind, plchost::Kind::io) << e.text;
    EXPECT_NE(e.text.find("no-such-folder/libplcrtu.so"), std::string::npos) << e.text;
}

// A plan read back against what was asked: these stand for a driver that
// built too few frames, a gap, another station, another function or other
// words. The plans are written by hand as requests the way they go on the
// wire (CRC left off: only the request fields count here).
plchost::PlanFrame Request(std::vector<std::uint8_t> bytes) {
    plchost::PlanFrame f;
    f.bytes = std::move(bytes);
    while (f.bytes.size() < 8) f.bytes.push_back(0);
    return f;
}

plchost::Plan ReadPlan(std::uint8_t station, std::uint8_t fc, std::vector<std::pair<unsigned, unsigned>> frames) {
    plchost::Plan p;
    for (auto [address, quantity] : frames)
        p.frames.push_back(Request({station, fc, static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(quantity >> 8),
                                    static_cast<std::uint8_t>(quantity)}));
    return p;
}

TEST(PlanCovers, FramesMustTileTheRequestExactly) {
    using plchost::modbus::FC_READ_REGISTERS;
    const plchost::Area d = plchost::FindArea('d');  // base 0xA000
    std::string e;
    // d100, 70 words in frames of 32: as the driver builds it.
    EXPECT_TRUE(plchost::PlanCovers(ReadPlan(1, FC_READ_REGISTERS, {{0xA064, 32}, {0xA084, 32}, {0xA0A4, 6}}), d, 1,
                                    FC_READ_REGISTERS, 100, 70, nullptr, e))
        << e;
    struct Bad {
        plchost::Plan plan;
        const char* says;
    } bad[] = {
        {ReadPlan(1, FC_READ_REGISTERS, {{0xA064, 32}, {0xA084, 32}}), "covers 64 of the 70 elements"},
        {ReadPlan(1, FC_READ_REGISTERS, {{0xA064, 32}, {0xA085, 32}, {0xA0A5, 6}}), "frame 2 asks for 32 elements"},
        {ReadPlan(1, FC_READ_REGISTERS, {{0xA064, 32}, {0xA084, 40}}), "frame 2 asks for 40"},
        {ReadPlan(2, FC_READ_REGISTERS, {{0xA064, 70}}), "frame 1 is not a function 03 request to station 1"},
        {ReadPlan(1, 0x04, {{0xA064, 70}}), "is not a function 03 request"},
        {ReadPlan(1, FC_READ_REGISTERS, {{0xA064, 0}, {0xA064, 70}}), "frame 1 asks for 0 elements"},
        {plchost::Plan{}, "holds no frame"},
    };
    for (const Bad& b : bad) {
        e.clear();
        EXPECT_FALSE(plchost::PlanCovers(b.plan, d, 1, FC_READ_REGISTERS, 100, 70, nullptr, e)) << b.says;
        EXPECT_NE(e.find(b.says), std::string::npos) << e;
    }
    // A write's frames must carry the words asked for.
    plchost::Plan w;
    w.frames.push_back(Request({1, 0x10, 0xA0, 0x0A, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x09}));
    const Words want = {7, 8};
    EXPECT_FALSE(plchost::PlanCovers(w, d, 1, 0x10, 10, 2, &want, e));
    EXPECT_NE(e.find("does not carry the words asked for"), std::string::npos) << e;
}

}  // namespace
