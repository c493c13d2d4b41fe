// A tag written as both norths write one: its words to its registers or its
// bit, read back by a scan of the simulated controller; words that do not
// fit the tag never reach the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/data/poller.h"
#include "host/data/tag_write.h"
#include "host/data/tags.h"
#include "host/line/transport.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

TEST(TagWrite, WordsAndBitsReachTheControllerAndMisfitsNothing) {
    plchost::Driver driver;
    std::string error;
    const char* path = std::getenv("PLCRTU_DRIVER");
    ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
    plcsim::Controller sim{1};
    const std::unique_ptr<plchost::Transport> line = plcsim::OpenSim(sim);
    plchost::Trace quiet;
    plchost::Session session(driver, *line, plchost::SessionOptions{}, quiet);
    std::vector<plchost::Tag> tags;
    ASSERT_TRUE(plchost::ParseTagFile("name,element,type\nf,N20,f32\nb,Y5,bool\nn,N30,u16\n", "t.csv", 1, tags, error))
        << error;

    struct Case {
        std::size_t tag;
        std::string text;
    } writes[] = {{0, "-12.5"}, {1, "true"}, {2, "4321"}};
    for (const Case& c : writes) {
        std::vector<std::uint16_t> words;
        ASSERT_TRUE(plchost::Encode(tags[c.tag].format, c.text, words, error)) << error;
        EXPECT_TRUE(Ok(plchost::WriteTag(session, tags[c.tag], words))) << tags[c.tag].name;
    }
    // Misfits: two words for a bit, none for registers. Refused, unwritten.
    const plchost::Error two = plchost::WriteTag(session, tags[1], {0, 0});
    EXPECT_EQ(two.kind, plchost::Kind::refused) << two.text;
    EXPECT_NE(two.text.find("one value"), std::string::npos) << two.text;
    const plchost::Error none = plchost::WriteTag(session, tags[2], {});
    EXPECT_EQ(none.kind, plchost::Kind::refused) << none.text;
    EXPECT_FALSE(none.text.empty());

    const auto plan = plchost::CompilePlan(tags, plchost::CompileOptions{});
    plchost::Poller poller(session, tags, plan, plchost::PollerOptions{});
    const plchost::ScanResult r = poller.Scan();
    ASSERT_EQ(r.readings.size(), 3u);
    for (const auto& g : r.readings) ASSERT_TRUE(g.ok()) << g.error.text;
    EXPECT_EQ(r.readings[0].value.number, -12.5);
    EXPECT_EQ(r.readings[1].value.number, 1);
    EXPECT_EQ(r.readings[2].value.number, 4321);
}

}  // namespace
