// The C interface at its edges: what a count does to the caller's memory,
// the line text it refuses, lines on threads of their own, and a stop of one
// line. Run through with_peers.py, whose silent peer stands for a station
// that never answers.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plcrtu/plcrtu_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The address of a peer of with_peers.py, "" outside it.
std::string Peer(const std::string& name) {
    const char* env = std::getenv("PLCRTU_PEERS");
    const std::string all = env ? env : "";
    const std::string key = name + "=";
    for (std::size_t at = 0; at < all.size();) {
        std::size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        if (all.compare(at, key.size(), key) == 0) return all.substr(at + key.size(), comma - at - key.size());
        at = comma + 1;
    }
    return "";
}

struct Line {
    plcrtu_host_line* line = nullptr;
    plcrtu_host_error err{};
    explicit Line(const std::string& text) {
        EXPECT_EQ(plcrtu_host_open(text.c_str(), nullptr, &line, &err), PLCRTU_HOST_OK) << text << ": " << err.text;
    }
    ~Line() { plcrtu_host_close(line); }
};

// A read call of the interface over bytes, whatever its element type.
struct ReadCase {
    const char* call;
    const char* element;
    std::size_t limit;  // the most elements one call reads
    std::size_t size;   // bytes per element
    std::int32_t (*read)(plcrtu_host_line*, const char*, void*, std::size_t, plcrtu_host_error*);
};

const ReadCase READS[] = {
    {"read_words", "N0", 125, 2,
     [](plcrtu_host_line* l, const char* e, void* b, std::size_t n, plcrtu_host_error* err) {
         return plcrtu_host_read_words(l, 1, e, static_cast<std::uint16_t*>(b), n, err);
     }},
    {"block_read", "N0", 640, 2,
     [](plcrtu_host_line* l, const char* e, void* b, std::size_t n, plcrtu_host_error* err) {
         return plcrtu_host_block_read(l, 1, e, static_cast<std::uint16_t*>(b), n, err);
     }},
    {"read_bits", "Y0", 2000, 1,
     [](plcrtu_host_line* l, const char* e, void* b, std::size_t n, plcrtu_host_error* err) {
         return plcrtu_host_read_bits(l, 1, e, static_cast<std::uint8_t*>(b), n, err);
     }},
};

// Every count against a buffer of exactly the call's limit, with canary
// bytes on both sides: only a count the call takes may write, and then only
// inside the buffer. A refused count leaves every byte as it was.
TEST(CApiCounts, CheckedBeforeTheBufferIsTouched) {
    Line sim("sim");
    constexpr std::size_t GUARD = 64;
    constexpr unsigned char CANARY = 0xA5;
    for (const ReadCase& c : READS) {
        std::vector<std::size_t> counts = {0, c.limit, c.limit + 1, SIZE_MAX};
        // 2^32 + 1, a count that a cut to 32 bits would make 1; a size_t holds it on 64 bits only.
        if (sizeof(std::size_t) > 4) counts.push_back(static_cast<std::size_t>(0x100000001ull));
        for (std::size_t count : counts) {
            SCOPED_TRACE(std::string(c.call) + " count " + std::to_string(count));
            std::vector<unsigned char> mem(GUARD + c.limit * c.size + GUARD, CANARY);
            plcrtu_host_error err{};
            const std::int32_t k = c.read(sim.line, c.element, mem.data() + GUARD, count, &err);
            EXPECT_EQ(k, err.kind);
            const bool taken = count >= 1 && count <= c.limit;
            if (taken) {
                EXPECT_EQ(k, PLCRTU_HOST_OK) << err.text;
                // The simulator starts at zero: the buffer holds what it read.
                for (std::size_t i = GUARD; i < GUARD + count * c.size; ++i) ASSERT_EQ(mem[i], 0) << i;
            } else {
                EXPECT_EQ(k, PLCRTU_HOST_REFUSED) << err.text;
                EXPECT_NE(std::strstr(err.text, std::to_string(count).c_str()), nullptr) << err.text;
                for (std::size_t i = GUARD; i < GUARD + c.limit * c.size; ++i) ASSERT_EQ(mem[i], CANARY) << i;
            }
            for (std::size_t i = 0; i < GUARD; ++i) {
                ASSERT_EQ(mem[i], CANARY) << "before the buffer, " << GUARD - i;
                ASSERT_EQ(mem[mem.size() - 1 - i], CANARY) << "after the buffer, " << i;
            }
        }
    }
}

// No default line: an empty or missing text is refused with the forms a
// line takes, and nothing is opened, least of all the simulator.
TEST(CApiLineText, EmptyAndNullRefused) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "?stations=1"}) {
        SCOPED_TRACE(text ? std::string("'") + text + "'" : std::string("NULL"));
        plcrtu_host_line* line = reinterpret_cast<plcrtu_host_line*>(&line);  // must come back NULL
        plcrtu_host_error err{};
        EXPECT_EQ(plcrtu_host_open(text, nullptr, &line, &err), PLCRTU_HOST_REFUSED);
        EXPECT_EQ(line, nullptr);
        EXPECT_NE(std::strstr(err.text, "serial:DEVICE"), nullptr) << err.text;
        EXPECT_NE(std::strstr(err.text, "sim"), nullptr) << err.text;
    }
}

// Two lines on two threads run side by side: a read on the simulator does
// not wait out the other line's timeout.
TEST(CApiThreads, SilentLineDoesNotDelayAnother) {
    const std::string silent = Peer("silent");
    ASSERT_FALSE(silent.empty()) << "run through with_peers.py";
    Line quiet("rtu-tcp:" + silent), sim("sim");
    ASSERT_EQ(plcrtu_host_set_timeout(quiet.line, 2000, &quiet.err), PLCRTU_HOST_OK);
    ASSERT_EQ(plcrtu_host_set_tries(quiet.line, 1, &quiet.err), PLCRTU_HOST_OK);
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        std::uint16_t w[2];
        plcrtu_host_error err{};
        return plcrtu_host_read_words(quiet.line, 1, "N0", w, 2, &err);
    });
    // Well inside the silent line's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
        std::uint16_t w[4];
        plcrtu_host_error err{};
        const auto t = Clock::now();
        EXPECT_EQ(plcrtu_host_read_words(sim.line, 1, "N0", w, 4, &err), PLCRTU_HOST_OK) << err.text;
        worst = std::max(worst, MsSince(t));
    }
    const double simdone = MsSince(start);
    EXPECT_EQ(waiting.get(), PLCRTU_HOST_TIMEOUT);
    const double quietdone = MsSince(start);
    EXPECT_LT(worst, 250) << "a simulator read waited for the silent line";
    EXPECT_LT(simdone, quietdone) << "the simulator's reads did not run during the silent line's wait";
    EXPECT_GE(quietdone, 1900);
}

// A stop ends the wait of a call in progress on that line at once, later
// calls on it are stopped before they send (a stop, not a refusal), another
// line goes on, and a resume makes the line usable again.
TEST(CApiStop, StopsOneLineOnly) {
    const std::string silent = Peer("silent");
    ASSERT_FALSE(silent.empty()) << "run through with_peers.py";
    Line quiet("rtu-tcp:" + silent), sim("sim");
    ASSERT_EQ(plcrtu_host_set_timeout(quiet.line, 5000, &quiet.err), PLCRTU_HOST_OK);
    auto waiting = std::async(std::launch::async, [&] {
        std::uint16_t w[2] = {0xBEEF, 0xBEEF};
        plcrtu_host_error err{};
        const auto t = Clock::now();
        const std::int32_t k = plcrtu_host_read_words(quiet.line, 1, "N0", w, 2, &err);
        EXPECT_EQ(w[0], 0);
        return std::make_pair(k, MsSince(t));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = Clock::now();
    plcrtu_host_stop(quiet.line);
    const auto [kind, ms] = waiting.get();
    EXPECT_EQ(kind, PLCRTU_HOST_STOPPED) << plcrtu_host_kind_name(kind);
    EXPECT_LT(MsSince(stopped), 500);
    EXPECT_LT(ms, 1500);

    std::uint16_t w[2];
    plcrtu_host_error err{};
    EXPECT_EQ(plcrtu_host_read_words(sim.line, 1, "N0", w, 2, &err), PLCRTU_HOST_OK) << err.text;
    const auto t = Clock::now();
    EXPECT_EQ(plcrtu_host_read_words(quiet.line, 1, "N0", w, 2, &err), PLCRTU_HOST_STOPPED) << err.text;
    EXPECT_EQ(err.kind, PLCRTU_HOST_STOPPED);
    EXPECT_STREQ(plcrtu_host_kind_name(err.kind), "stopped");
    EXPECT_LT(MsSince(t), 100);

    plcrtu_host_resume(quiet.line);
    ASSERT_EQ(plcrtu_host_set_timeout(quiet.line, 100, &err), PLCRTU_HOST_OK);
    ASSERT_EQ(plcrtu_host_set_tries(quiet.line, 1, &err), PLCRTU_HOST_OK);
    EXPECT_EQ(plcrtu_host_read_words(quiet.line, 1, "N0", w, 2, &err), PLCRTU_HOST_TIMEOUT) << err.text;
}

}  // namespace
