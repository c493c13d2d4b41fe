// Bit reads of exactly the bits asked for, against the simulated controller
// through the loaded driver: the frames ask for whole groups of 16, the
// caller gets the bits it asked for, and counts and spans the driver cannot
// serve are refused before a frame is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/data/bits.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

class Bits : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const char* path = std::getenv("PLCRTU_DRIVER");
        ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
        line = plcsim::OpenSim(sim);
        session = std::make_unique<plchost::Session>(driver, *line, plchost::SessionOptions{}, quiet);
        // Y5, Y7, Y16 and Y20 on; the rest off.
        for (int y : {5, 7, 16, 20}) ASSERT_TRUE(Ok(session->SetBit('Y', 1, y, true)));
    }

    plchost::Driver driver;
    plcsim::Controller sim{1};
    std::unique_ptr<plchost::Transport> line;
    plchost::Trace quiet;
    std::unique_ptr<plchost::Session> session;
};

TEST_F(Bits, TheBitsAskedForFromTheGroupsThatHoldThem) {
    const struct {
        int first;
        unsigned count;
        std::vector<std::uint8_t> bits;
    } rows[] = {
        {5, 1, {1}},
        {5, 3, {1, 0, 1}},
        {6, 2, {0, 1}},
        {0, 16, {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {15, 6, {0, 1, 0, 0, 0, 1}},  // two groups on the line, from Y15
        {16, 17, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        const unsigned long frames = session->Counters().frames;
        std::vector<std::uint8_t> bits{9, 9, 9};
        std::string error;
        ASSERT_TRUE(Ok(plchost::ReadBitCount(*session, 'Y', 1, r.first, r.count, bits)));
        EXPECT_EQ(bits, r.bits) << "Y" << r.first << " " << r.count;
        EXPECT_EQ(session->Counters().frames, frames + 1) << "one frame for up to 125 groups";
    }
    std::vector<std::uint8_t> bits;
    std::string error;
    ASSERT_TRUE(Ok(plchost::ReadBitCount(*session, 'Y', 1, 0, 2000, bits)));
    EXPECT_EQ(bits.size(), 2000u);
    EXPECT_EQ(bits[20], 1);
}

TEST_F(Bits, CountsAndSpansTheDriverCannotServeAreRefusedUnsent) {
    const struct {
        char area;
        int first;
        unsigned count;
        const char* says;
    } rows[] = {
        {'Y', 0, 0, "Y0: 0 bits; a bit read takes 1 to 2000"},
        {'Y', 0, 2001, "Y0: 2001 bits; a bit read takes 1 to 2000"},
        // The last bit of E sits in a group that would run past 0xFFFF.
        {'E', 5887, 1, "E5887: 1 bit is read in 1 group of 16, and E5887..E5902 run past the end"},
        {'E', 5872, 17, "E5872..E5903 run past the end"},
        {'N', 0, 3, "N"},  // a word area: the session refuses it
    };
    for (const auto& r : rows) {
        const unsigned long frames = session->Counters().frames;
        std::vector<std::uint8_t> bits{9};
        const plchost::Error e = plchost::ReadBitCount(*session, r.area, 1, r.first, r.count, bits);
        EXPECT_EQ(e.kind, plchost::Kind::refused) << e.text;
        EXPECT_TRUE(bits.empty());
        EXPECT_NE(e.text.find(r.says), std::string::npos) << e.text;
        EXPECT_EQ(session->Counters().frames, frames) << e.text;
    }
    std::vector<std::uint8_t> bits;
    std::string error;
    EXPECT_TRUE(Ok(plchost::ReadBitCount(*session, 'E', 1, 5872, 16, bits)));
}

}  // namespace
