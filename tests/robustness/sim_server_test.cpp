// The simulator's servers: the framer's bound on what it holds, and the TCP
// server's idle limit, its limit on clients, and an idle client that must
// not keep the others waiting. The load figures (64 clients, junk, connect
// cycles) are measured in tests/hostile/test_sim.py.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/line/transport.h"
#include "sim/sim.h"
#include "sim/simserve.h"
#include "tablecrc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes WithCrc(Bytes b) {
    const std::uint16_t c = oracle::TableCrc(b.data(), b.size());
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    return b;
}

// Function 16 at address 0 with qty registers of value k.
Bytes WriteFrame(unsigned qty) {
    Bytes b{1, 0x10, 0, 0, static_cast<std::uint8_t>(qty >> 8), static_cast<std::uint8_t>(qty & 0xFF),
            static_cast<std::uint8_t>(2 * qty & 0xFF)};
    for (unsigned k = 0; k < qty; ++k) {
        b.push_back(0);
        b.push_back(static_cast<std::uint8_t>(k));
    }
    return WithCrc(b);
}

const Bytes READ_N0 = WithCrc({1, 3, 0, 0, 0, 1});

TEST(Framer, HoldsAtMostOneLargestFrameOfJunk) {
    plcsim::Framer f;
    std::vector<Bytes> frames;
    std::uint32_t x = 1;
    Bytes chunk(1000);
    for (int round = 0; round < 1000; ++round) {  // a megabyte of junk
        for (auto& b : chunk) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        f.Feed(chunk.data(), chunk.size(), frames);
        ASSERT_LE(f.Held(), plcsim::MAX_HELD);
    }
    frames.clear();
    f.Silence(frames);
    f.Feed(READ_N0.data(), READ_N0.size(), frames);
    ASSERT_EQ(frames.size(), 1u) << "the first frame after the silence";
    EXPECT_EQ(frames[0], READ_N0);
}

TEST(Framer, CutsFramesByTheirLength) {
    struct Case {
        const char* what;
        Bytes in;
        std::size_t frames;
    } cases[] = {
        {"two requests back to back", [] { Bytes b = READ_N0; b.insert(b.end(), READ_N0.begin(), READ_N0.end()); return b; }(), 2},
        {"641 registers: the controller answers exception 03", WriteFrame(641), 1},
        {"1019 registers: the longest frame held", WriteFrame(1019), 1},
        {"1020 registers: longer than is held, junk", WriteFrame(1020), 0},
        {"a bad CRC, then a good frame without a silence between", [] {
             Bytes b = READ_N0;
             b[7] ^= 1;
             b.insert(b.end(), READ_N0.begin(), READ_N0.end());
             return b;
         }(), 1},
    };
    for (const Case& c : cases) {
        plcsim::Framer f;
        std::vector<Bytes> frames;
        // Fed a byte at a time, as the slowest line delivers it.
        for (std::uint8_t b : c.in) f.Feed(&b, 1, frames);
        EXPECT_EQ(frames.size(), c.frames) << c.what;
        EXPECT_LE(f.Held(), plcsim::MAX_HELD) << c.what;
    }
}

class TcpServerTest : public ::testing::Test {
protected:
    void Start(plcsim::ServerOptions options) {
        server_ = std::make_unique<plcsim::TcpServer>(controller_, options, nullptr);
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        thread_ = std::thread([this] { server_->Run(); });
        address_ = "127.0.0.1:" + std::to_string(server_->Port());
    }
    void TearDown() override {
        if (server_) server_->Stop();
        if (thread_.joinable()) thread_.join();
    }
    std::unique_ptr<plchost::Transport> Connect() {
        std::unique_ptr<plchost::Transport> t;
        const plchost::Error e = plchost::OpenTcp(address_, t);
        EXPECT_TRUE(e.ok()) << e.text;
        return t;
    }
    // Sends a read of N0 and checks the answer.
    void ReadN0(plchost::Transport& t) {
        const plchost::Error sent = t.Send(READ_N0.data(), READ_N0.size());
        ASSERT_TRUE(sent.ok()) << sent.text;
        Bytes got;
        std::uint8_t buf[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (got.size() < 7 && std::chrono::steady_clock::now() < deadline) {
            std::size_t n = 0;
            const plchost::Error e = t.Recv(buf, sizeof buf, 100, n);
            ASSERT_TRUE(e.ok()) << e.text;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, WithCrc({1, 3, 2, 0x12, 0x34}));
    }
    // Milliseconds until the server closes the connection (at most limitms).
    static long MsUntilClosed(plchost::Transport& t, unsigned limitms) {
        const auto start = std::chrono::steady_clock::now();
        std::uint8_t buf[64];
        for (;;) {
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            if (ms > static_cast<long>(limitms)) return -1;
            std::size_t n = 0;
            if (!t.Recv(buf, sizeof buf, 50, n).ok()) return ms;
        }
    }

    plcsim::Controller controller_{1};
    std::unique_ptr<plcsim::TcpServer> server_;
    std::thread thread_;
    std::string address_;
};

TEST_F(TcpServerTest, AnIdleClientIsClosedAndKeepsNobodyWaiting) {
    controller_.SetRegister(0, 0x1234);
    plcsim::ServerOptions o;
    o.idlems = 400;
    Start(o);
    auto idle = Connect();
    auto busy = Connect();
    ASSERT_TRUE(idle && busy);
    // The busy client is served while the idle one holds its connection,
    // and is not closed as long as it keeps asking.
    for (int k = 0; k < 8; ++k) {
        ReadN0(*busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long ms = MsUntilClosed(*idle, 3000);
    EXPECT_GE(ms, 0) << "the idle connection is still open";
    ReadN0(*busy);
}

TEST_F(TcpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    controller_.SetRegister(0, 0x1234);
    plcsim::ServerOptions o;
    o.maxclients = 4;
    Start(o);
    std::vector<std::unique_ptr<plchost::Transport>> four;
    for (int k = 0; k < 4; ++k) {
        four.push_back(Connect());
        ASSERT_TRUE(four.back());
        ReadN0(*four.back());
    }
    auto fifth = Connect();
    ASSERT_TRUE(fifth);
    EXPECT_GE(MsUntilClosed(*fifth, 2000), 0) << "a fifth client was let in";
    four.pop_back();
    // The server notices the closed connection, then has room again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto again = Connect();
    ASSERT_TRUE(again);
    ReadN0(*again);
}

}  // namespace
