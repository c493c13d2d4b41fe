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
            const std::vector<std::uint8_t> alone = driver.Read(job.area, job.station, job.addr, job.count).frames.at(0).bytes;
            std::vector<std::uint8_t> reply = {job.station, 0x03, static_cast<std::uint8_t>(2 * job.count)};
            for (unsigned k = 0; k < 2u * job.count; ++k) reply.push_back(static_cast<std::uint8_t>(job.station + k));
            plchost::modbus::AppendCrc(reply);
            for (int i = 0; i < 3000; ++i) {
                const plchost::Plan plan = driver.Read(job.area, job.station, job.addr, job.count);
                std::vector<std::uint8_t> data;
                if (plan.frames.size() != 1 || plan.frames[0].bytes != alone || plan.frames[0].recvlen != reply.size() ||
                    !driver.Check(1, reply.data(), reply.size(), data) ||
                    !std::equal(data.begin(), data.end(), reply.begin() + 3) || data.size() != 2u * job.count)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
