// Drivers on several threads: the driver's cells are process-wide, so each
// Driver's builds and checks must come out as if it were alone, and the
// frames must be the ones built on one thread. Without the Driver's
// process-wide lock two threads bind each other's buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/modbus.h"
#include "host/session/driver.h"

namespace {

std::string DriverPath() {
    const char* path = std::getenv("PLCRTU_DRIVER");
    return path ? path : plchost::Driver::DefaultPath();
}

TEST(DriverThreads, BuildsAndChecksOnFourThreadsComeOutAsAlone) {
    // Reads of different areas, stations and sizes, one per thread; the
    // reply to each is sealed here and must pass the check with its data.
    struct Job {
        char area;
        std::uint8_t station;
        std::int32_t addr;
        std::uint16_t count;
    };
    const std::vector<Job> jobs = {{'N', 1, 100, 10}, {'d', 7, 5, 3}, {'R', 200, 0, 125}, {'j', 33, 40, 1}};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const Job& job : jobs) {
        threads.emplace_back([&wrong, job] {
            plchost::Driver driver;
            if (!driver.Load(DriverPath()).ok()) {
                ++wrong;
                return;
            }
            plchost::Plan first;
            if (!driver.Read(job.area, job.station, job.addr, job.count, first).ok()) {
                ++wrong;
                return;
            }
            const std::vector<std::uint8_t> alone = first.frames.at(0).bytes;
            std::vector<std::uint8_t> reply = {job.station, 0x03, static_cast<std::uint8_t>(2 * job.count)};
            for (unsigned k = 0; k < 2u * job.count; ++k) reply.push_back(static_cast<std::uint8_t>(job.station + k));
            plchost::modbus::AppendCrc(reply);
            for (int i = 0; i < 3000; ++i) {
                plchost::Plan plan;
                std::vector<std::uint8_t> data;
                if (!driver.Read(job.area, job.station, job.addr, job.count, plan).ok() || plan.frames.size() != 1 || plan.frames[0].bytes != alone || plan.frames[0].recvlen != reply.size() ||
                    !driver.Check(1, reply.data(), reply.size(), data) ||
                    !std::equal(data.begin(), data.end(), reply.begin() + 3) || data.size() != 2u * job.count)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A request the driver plans nothing for is refused with the request named,
// and never comes back as the frames of the build before it.
TEST(DriverPlans, NoFrameIsARefusalNotTheLastPlan) {
    plchost::Driver driver;
    ASSERT_TRUE(driver.Load(DriverPath()).ok());
    plchost::Plan plan;
    ASSERT_TRUE(driver.Read('N', 1, 100, 2, plan).ok());
    ASSERT_EQ(plan.frames.size(), 1u);
    // X is an input area: the driver writes nothing to it.
    const plchost::Error e = driver.Write('X', 3, 7, {1}, plan);
    EXPECT_EQ(e.kind, plchost::Kind::refused) << e.text;
    EXPECT_EQ(e.station, 3);
    EXPECT_NE(e.text.find("write of X7 at station 3"), std::string::npos) << e.text;
    EXPECT_TRUE(plan.frames.empty());
    // And the next request is built again as ever.
    EXPECT_TRUE(driver.Read('N', 1, 100, 2, plan).ok());
    EXPECT_EQ(plan.frames.size(), 1u);
}

}  // namespace
