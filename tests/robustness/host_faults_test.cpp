// The reference host under faults: thousands of transactions of every kind
// through the host's session, the loaded driver and the simulated controller,
// whose answers are dropped, damaged, cut short, delayed, sent as from another
// station or replaced by exceptions.
//
// Every transaction must end either in correct data (a read returns what the
// controller holds, a write leaves the controller holding what was written)
// or in an error that says what failed and names the station. Never in wrong
// data. And the retries must recover every frame whose tries were not all
// spoiled: a transaction that no fault touched must succeed, and one that
// failed must have met at least as many faults as it had tries, or an
// exception, which is the controller's answer and is not tried again.
//
// PLCRTU_HOST_TRANSACTIONS sets the number of transactions (default 10000),
// PLCRTU_HOST_SEED the seed of the controller's faults (default 7).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/line/transport.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

// The Modbus base address of the areas the run uses, written down here rather
// than taken from the host's own table.
constexpr unsigned BASE_N = 0x0000, BASE_d = 0xA000;  // word areas
constexpr unsigned BASE_M = 0x0000, BASE_Y = 0x6000;  // bit areas
constexpr unsigned TRIES = 3;

enum Op { READWORDS, READBITS, WRITEWORDS, SETBIT, BLOCKREAD, BLOCKWRITE, OPS };
const char* const OPNAMES[OPS] = {"word read", "bit read", "word write", "bit write", "block read", "block write"};

unsigned Transactions() {
    const char* env = std::getenv("PLCRTU_HOST_TRANSACTIONS");
    return env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 10000u;
}

std::uint64_t FaultSeed() {
    const char* env = std::getenv("PLCRTU_HOST_SEED");
    return env ? std::strtoull(env, nullptr, 10) : 7u;
}

unsigned long FaultsDrawn(const plcsim::Stats& s) {
    return std::accumulate(s.faults.begin() + 1, s.faults.end(), 0ul);
}

struct Figures {
    unsigned long done[OPS] = {}, failed[OPS] = {};
    unsigned long recovered = 0;  // succeeded although faults were met
    unsigned long wrong = 0;      // succeeded with wrong data
    unsigned long unclear = 0;    // failed without a clear message
    unsigned long unrecovered = 0;  // failed although the retries should have mended it
    unsigned long cleanfail = 0;  // failed although no fault was met
    unsigned long miscounted = 0;  // tries spent that no fault explains, or faults that cost none
    unsigned long bycause[5] = {};  // timeout, CRC, exception, bad reply, other
};

unsigned Cause(plchost::Kind kind) {
    switch (kind) {
    case plchost::Kind::timeout: return 0;
    case plchost::Kind::crc: return 1;
    case plchost::Kind::exception: return 2;
    case plchost::Kind::badreply: return 3;
    default: return 4;
    }
}

TEST(HostUnderFaults, EveryTransactionEndsInCorrectDataOrAClearError) {
    plchost::Driver driver;
    std::string error;
    const char* path = std::getenv("PLCRTU_DRIVER");
    ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));

    plcsim::Controller sim(1);
    std::mt19937_64 rng(20240601);
    for (unsigned a = 0; a < plcsim::REGISTERS; ++a) sim.SetRegister(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(rng()));
    for (unsigned a = 0; a < plcsim::COILS; ++a) sim.SetCoil(static_cast<std::uint16_t>(a), rng() & 1);

    plcsim::Faults faults;
    ASSERT_TRUE(plcsim::ParseFaults(
        "drop=0.03,corrupt=0.03,truncate=0.03,delay=0.03,station=0.03,exception=0.01,delayms=2000", faults, error))
        << error;
    sim.SetFaults(faults, FaultSeed());
    std::unique_ptr<plchost::Transport> line = plcsim::OpenSim(sim);
    plchost::Trace quiet;
    plchost::SessionOptions options;
    options.tries = TRIES;
    plchost::Session session(driver, *line, options, quiet);

    Figures fig;
    const unsigned total = Transactions();
    auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    std::string firstwrong, firstunclear, firstunrecovered, firstmiscounted;

    for (unsigned t = 0; t < total; ++t) {
        const Op op = static_cast<Op>(pick(0, OPS - 1));
        const plcsim::Stats before = sim.GetStats();
        const plchost::SessionCounters countersbefore = session.Counters();
        plchost::Error e;
        bool right = true;
        std::string what = OPNAMES[op];

        switch (op) {
        case READWORDS:
        case BLOCKREAD: {
            const bool block = op == BLOCKREAD;
            const unsigned count = block ? pick(1, 640) : pick(1, 125);
            const bool d = rng() & 1;
            const unsigned base = d ? BASE_d : BASE_N;
            const unsigned addr = pick(0, (d ? 0x10000 - BASE_d : 0xA000) - count);
            std::vector<std::uint16_t> words;
            e = block ? session.BlockRead(d ? 'd' : 'N', 1, static_cast<std::int32_t>(addr),
                                          static_cast<std::uint16_t>(count), words)
                      : session.ReadWords(d ? 'd' : 'N', 1, static_cast<std::int32_t>(addr),
                                          static_cast<std::uint16_t>(count), words);
            if (e.ok()) {
                right = words.size() == count;
                for (unsigned k = 0; right && k < count; ++k)
                    right = words[k] == sim.Register(static_cast<std::uint16_t>(base + addr + k));
            }
            what += " of " + std::to_string(count) + " words at " + (d ? "d" : "N") + std::to_string(addr);
            break;
        }
        case READBITS: {
            const unsigned groups = pick(1, 125);
            const bool y = rng() & 1;
            const unsigned base = y ? BASE_Y : BASE_M;
            const unsigned addr = pick(0, 0x6000 - 16 * groups);
            std::vector<std::uint8_t> bits;
            e = session.ReadBits(y ? 'Y' : 'M', 1, static_cast<std::int32_t>(addr), static_cast<std::uint16_t>(groups),
                                 bits);
            if (e.ok()) {
                right = bits.size() == 16 * groups;
                for (unsigned k = 0; right && k < bits.size(); ++k)
                    right = (bits[k] != 0) == sim.Coil(static_cast<std::uint16_t>(base + addr + k));
            }
            what += " of " + std::to_string(groups) + " groups at " + (y ? "Y" : "M") + std::to_string(addr);
            break;
        }
        case WRITEWORDS:
        case BLOCKWRITE: {
            const bool block = op == BLOCKWRITE;
            const unsigned count = block ? pick(1, 320) : pick(1, 100);
            const unsigned addr = pick(0, 0xA000 - count);
            std::vector<std::uint16_t> words(count);
            for (auto& w : words) w = static_cast<std::uint16_t>(rng());
            e = block ? session.BlockWrite('N', 1, static_cast<std::int32_t>(addr), words)
                      : session.WriteWords('N', 1, static_cast<std::int32_t>(addr), words);
            if (e.ok())
                for (unsigned k = 0; right && k < count; ++k)
                    right = sim.Register(static_cast<std::uint16_t>(BASE_N + addr + k)) == words[k];
            what += " of " + std::to_string(count) + " words at N" + std::to_string(addr);
            break;
        }
        case SETBIT: {
            const unsigned addr = pick(0, 0x6000 - 1);
            const bool on = rng() & 1;
            e = session.SetBit('Y', 1, static_cast<std::int32_t>(addr), on);
            if (e.ok()) right = sim.Coil(static_cast<std::uint16_t>(BASE_Y + addr)) == on;
            what += " of Y" + std::to_string(addr);
            break;
        }
        case OPS: break;
        }

        const plcsim::Stats& after = sim.GetStats();
        const unsigned long met = FaultsDrawn(after) - FaultsDrawn(before);
        const unsigned long exceptions =
            after.faults[static_cast<std::size_t>(plcsim::Fault::exception)] -
            before.faults[static_cast<std::size_t>(plcsim::Fault::exception)];
        // Every fault but an exception costs exactly one try: the tries
        // beyond one a frame, and all the tries of a frame that failed.
        const unsigned long tries = session.Counters().tries - countersbefore.tries;
        const unsigned long frames = session.Counters().frames - countersbefore.frames;
        const bool ok = e.ok();
        const unsigned long spent = tries - (ok ? frames : frames - 1);
        if (exceptions == 0 && spent != met && fig.miscounted++ == 0)
            firstmiscounted = what + ": " + std::to_string(met) + " faults, " + std::to_string(spent) + " tries spent";
        ++fig.done[op];
        if (ok) {
            if (met > 0) ++fig.recovered;
            if (!right && fig.wrong++ == 0) firstwrong = what;
            continue;
        }
        ++fig.failed[op];
        ++fig.bycause[Cause(e.kind)];
        // A clear error is for station 1 and says so in its text.
        if ((e.station != 1 || e.text.find("station 1") == std::string::npos) && fig.unclear++ == 0)
            firstunclear = what + ": " + plchost::KindName(e.kind) + " '" + e.text + "'";
        if (met == 0) ++fig.cleanfail;
        else if (exceptions == 0 && met < TRIES && fig.unrecovered++ == 0)
            firstunrecovered = what + " after " + std::to_string(met) + " faults: " + e.text;
    }

    const plcsim::Stats& s = sim.GetStats();
    unsigned long done = 0, failed = 0;
    for (int op = 0; op < OPS; ++op) done += fig.done[op], failed += fig.failed[op];
    std::printf("[ figures ] host under faults (seed %llu): %lu transactions, %lu frames sent %lu times\n",
                static_cast<unsigned long long>(FaultSeed()), done, session.Counters().frames,
                session.Counters().tries);
    std::printf("[ figures ]   faults injected:");
    for (std::size_t f = 1; f < plcsim::FAULT_KINDS; ++f)
        std::printf(" %s %lu", plcsim::FaultName(static_cast<plcsim::Fault>(f)), s.faults[f]);
    std::printf("\n");
    for (int op = 0; op < OPS; ++op)
        std::printf("[ figures ]   %-12s %6lu transactions, %6lu correct, %4lu clear errors\n", OPNAMES[op],
                    fig.done[op], fig.done[op] - fig.failed[op], fig.failed[op]);
    std::printf("[ figures ]   correct %lu (of which %lu met faults and were recovered by retries), clear errors %lu "
                "(timeout %lu, CRC %lu, exception %lu, bad reply %lu, other %lu), wrong data %lu\n",
                done - failed, fig.recovered, failed, fig.bycause[0], fig.bycause[1], fig.bycause[2], fig.bycause[3],
                fig.bycause[4], fig.wrong);

    EXPECT_EQ(done, total);
    EXPECT_EQ(fig.wrong, 0u) << "wrong data, first: " << firstwrong;
    EXPECT_EQ(fig.unclear, 0u) << "an error that does not say what failed, first: " << firstunclear;
    EXPECT_EQ(fig.cleanfail, 0u) << "transactions failed that met no fault";
    EXPECT_EQ(fig.miscounted, 0u) << "tries and faults disagree, first: " << firstmiscounted;
    EXPECT_EQ(fig.unrecovered, 0u) << "a failure the retries should have mended, first: " << firstunrecovered;
    EXPECT_GT(fig.recovered, total / 20) << "the fault rates should have made retries matter";
    EXPECT_GT(failed, 0u) << "the fault rates should have defeated some transactions";
    for (std::size_t f = 1; f < plcsim::FAULT_KINDS; ++f) EXPECT_GT(s.faults[f], 0u) << plcsim::FaultName(static_cast<plcsim::Fault>(f));
}

}  // namespace
