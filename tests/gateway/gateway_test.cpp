// The gateway library over loopback TCP: Modbus TCP requests in, the driver's
// frames on a simulated line, answers compared with the simulator's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <ostream>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "error_check.h"
#include "gateway/gateway.h"
#include "gateway/line/mapping.h"
#include "gateway/show/status.h"
#include "host/session/driver.h"
#include "host/modbus.h"
#include "sim/sim.h"
#include "sim/simserve.h"

#include <nlohmann/json.hpp>

namespace {

using testhost::Ok;

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace plchost::modbus;

// ---- The mapping, as tables ---------------------------------------------

struct DecodeCase {
    // The name becomes the last part of the gtest test name, so it has to be unique in the table
    // and made of letters, digits and underscores.
    const char* name;
    std::uint8_t unit;
    Bytes pdu;
    bool readonly;
    std::uint8_t exception;  // 0: goes to the line
};

// Most limits come as a pair, the last value allowed and the first one refused: 125 and 126
// registers, 2000 (0x07D0) and 2001 (0x07D1) coils, units 247 and 248. An address range is judged
// by its last element: 0x11 coils from 0xFFF0 would end at 0x10000, one past the address space.
// Unit 0 is accepted for writes and refused for reads, as no single station could answer.
const DecodeCase decodecases[] = {
    {"read_registers", 1, {0x03, 0xA0, 0x64, 0x00, 0x0A}, false, 0},
    {"read_125_registers", 1, {0x03, 0x00, 0x00, 0x00, 0x7D}, false, 0},
    {"read_126_registers", 1, {0x03, 0x00, 0x00, 0x00, 0x7E}, false, EX_ILLEGAL_VALUE},
    {"read_0_registers", 1, {0x03, 0x00, 0x00, 0x00, 0x00}, false, EX_ILLEGAL_VALUE},
    {"read_past_ffff", 1, {0x03, 0xFF, 0xFF, 0x00, 0x02}, false, EX_ILLEGAL_ADDRESS},
    {"read_last_register", 1, {0x03, 0xFF, 0xFF, 0x00, 0x01}, false, 0},
    {"read_2000_coils", 1, {0x01, 0x00, 0x07, 0x07, 0xD0}, false, 0},
    {"read_2001_coils", 1, {0x01, 0x00, 0x00, 0x07, 0xD1}, false, EX_ILLEGAL_VALUE},
    {"read_coils_past_ffff", 1, {0x01, 0xFF, 0xF0, 0x00, 0x11}, false, EX_ILLEGAL_ADDRESS},
    {"short_pdu", 1, {0x03, 0x00, 0x00, 0x00}, false, EX_ILLEGAL_VALUE},
    {"long_pdu", 1, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00}, false, EX_ILLEGAL_VALUE},
    {"coil_on", 1, {0x05, 0x60, 0x05, 0xFF, 0x00}, false, 0},
    {"coil_off", 1, {0x05, 0x60, 0x05, 0x00, 0x00}, false, 0},
    {"coil_bad_value", 1, {0x05, 0x60, 0x05, 0x00, 0x01}, false, EX_ILLEGAL_VALUE},
    {"coil_ff01", 1, {0x05, 0x60, 0x05, 0xFF, 0x01}, false, EX_ILLEGAL_VALUE},
    {"write_register", 1, {0x06, 0x00, 0x10, 0x12, 0x34}, false, 0},
    {"write_2_registers", 1, {0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0, 1, 0, 2}, false, 0},
    {"write_byte_count_wrong", 1, {0x10, 0x00, 0x10, 0x00, 0x02, 0x03, 0, 1, 0, 2}, false, EX_ILLEGAL_VALUE},
    {"write_data_short", 1, {0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0, 1, 0}, false, EX_ILLEGAL_VALUE},
    {"write_124_registers", 1, {0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}, false, EX_ILLEGAL_VALUE},
    {"write_past_ffff", 1, {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2}, false, EX_ILLEGAL_ADDRESS},
    {"read_inputs_02", 1, {0x02, 0x00, 0x00, 0x00, 0x01}, false, EX_ILLEGAL_FUNCTION},
    {"read_input_registers_04", 1, {0x04, 0x00, 0x00, 0x00, 0x01}, false, EX_ILLEGAL_FUNCTION},
    {"write_coils_0f", 1, {0x0F, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01}, false, EX_ILLEGAL_FUNCTION},
    {"diagnostics_08", 1, {0x08, 0x00, 0x00, 0x12, 0x34}, false, EX_ILLEGAL_FUNCTION},
    {"readonly_read", 1, {0x03, 0x00, 0x00, 0x00, 0x01}, true, 0},
    {"readonly_write_06", 1, {0x06, 0x00, 0x10, 0x12, 0x34}, true, EX_ILLEGAL_FUNCTION},
    {"readonly_write_10", 1, {0x10, 0x00, 0x10, 0x00, 0x01, 0x02, 0, 1}, true, EX_ILLEGAL_FUNCTION},
    {"readonly_coil", 1, {0x05, 0x60, 0x05, 0xFF, 0x00}, true, EX_ILLEGAL_FUNCTION},
    {"station_247", 247, {0x03, 0x00, 0x00, 0x00, 0x01}, false, 0},
    {"unit_248", 248, {0x03, 0x00, 0x00, 0x00, 0x01}, false, EX_GATEWAY_PATH},
    {"unit_255", 255, {0x03, 0x00, 0x00, 0x00, 0x01}, false, EX_GATEWAY_PATH},
    {"broadcast_read", 0, {0x03, 0x00, 0x00, 0x00, 0x01}, false, EX_GATEWAY_PATH},
    {"broadcast_write", 0, {0x06, 0x00, 0x10, 0x12, 0x34}, false, 0},
    {"broadcast_coil", 0, {0x05, 0x00, 0x10, 0xFF, 0x00}, false, 0},
};

// gtest finds this by argument lookup, so it must stay in the namespace of DecodeCase. Without it
// a failure would print the struct's raw bytes and not the case name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, ExceptionOrLine) {
    const DecodeCase& c = GetParam();
    // Decode fills this in for requests that go to the line. The table checks just the code
    // returned, where 0 means that the request was accepted.
    plcgw::Action a;
    plcgw::MappingOptions o;
    o.readonly = c.readonly;
    EXPECT_EQ(plcgw::Decode(c.unit, c.pdu.data(), c.pdu.size(), o, a), c.exception);
}

INSTANTIATE_TEST_SUITE_P(Gateway, Decoding, testing::ValuesIn(decodecases),
                         [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// A request for count coils from addr, and the driver reads it should turn into. A group is 16
// coils, so a chunk of g groups covers 16 * g coils.
struct ChunkCase {
    std::uint16_t addr, count;
    std::vector<std::pair<unsigned, unsigned>> chunks;  // first coil, groups
};

// The first coil is rounded down to a multiple of 16 and the end rounded up. Coils 15 and 16 lie
// in different groups, so {15, 2} takes two groups from 0. One read carries at most 125 groups:
// 126 groups from 0 become 125 from 0 and one from 2000.
TEST(Gateway, BitReadsCoverTheRequestInWholeGroups) {
    const ChunkCase cases[] = {
        {0, 1, {{0, 1}}},
        {5, 3, {{0, 1}}},
        {15, 2, {{0, 2}}},
        {16, 16, {{16, 1}}},
        {0x6005, 1, {{0x6000, 1}}},
        {0xFFFF, 1, {{0xFFF0, 1}}},
        {0xFFF0, 16, {{0xFFF0, 1}}},
        {0, 2000, {{0, 125}}},
        // 2000 coils from 7 span 126 groups: two reads of the driver.
        {7, 2000, {{0, 125}, {2000, 1}}},
        {0xF82F, 2000, {{0xF820, 125}, {0xFFF0, 1}}},
    };
    for (const ChunkCase& c : cases) {
        std::vector<std::pair<unsigned, unsigned>> got;
        // Pairs can be compared and printed by gtest as they are, which BitChunk need not support.
        for (const plcgw::BitChunk& b : plcgw::BitChunks(c.addr, c.count)) got.emplace_back(b.addr, b.groups);
        EXPECT_EQ(got, c.chunks) << "addr " << c.addr << " count " << c.count;
    }
}

// ---- The gateway over loopback ------------------------------------------

// What a test can do to the simulated line.
struct LineControl {
    std::atomic<int> dead{-1};         // this station's frames never reach the controller: it stays silent
    std::atomic<bool> works{true};     // false: sending fails, and the line will not reopen
    std::atomic<unsigned> sendms{0};   // each frame takes this long to go out
    std::atomic<unsigned> collide{0};  // this many sends next fail as an echo collision (nothing delivered)
    std::atomic<unsigned> baud{0};     // nonzero: every byte takes its wire time at this baud, both ways
    std::atomic<bool> held{false};     // true: a frame does not go out until it is false again (at most 5 s)
};

void WireWait(std::size_t bytes, unsigned baud) {
    if (baud) std::this_thread::sleep_for(std::chrono::microseconds(bytes * 10 * 1000000 / baud));
}

class Line : public plchost::Transport {
public:
    Line(plcsim::Controller& sim, LineControl& control) : inner_(plcsim::OpenSim(sim)), control_(control) {}
    std::string Name() const override { return "test line"; }
    void Flush() override { inner_->Flush(); }
    unsigned GapMicros() const override { return control_.baud.load() ? 1750 : 0; }
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
        if (!control_.works.load()) return plchost::Fail(plchost::Kind::io, n ? data[0] : 0, "unplugged");
        if (control_.sendms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(control_.sendms.load()));
        for (int k = 0; k < 5000 && control_.held.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (unsigned c = control_.collide.load(); c > 0;)
            if (control_.collide.compare_exchange_weak(c, c - 1))
                return plchost::Fail(plchost::Kind::badreply, n ? data[0] : 0, "the echo differs from the frame sent: a collision");
        WireWait(n, control_.baud.load());
        if (n > 0 && data[0] == control_.dead.load()) return plchost::Error{};
        return inner_->Send(data, n);
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned ms, std::size_t& got) override {
        plchost::Error e = inner_->Recv(buf, max, ms, got);
        if (got > 0) WireWait(got, control_.baud.load());
        return e;
    }

private:
    std::unique_ptr<plchost::Transport> inner_;
    LineControl& control_;
};

// The test line as the gateway opens it: refused while it is unplugged.
plchost::Error SimLine(plcsim::Controller& sim, LineControl& control, std::unique_ptr<plchost::Transport>& out) {
    if (!control.works.load()) return plchost::Fail(plchost::Kind::io, 0, "no such line");
    out = std::make_unique<Line>(sim, control);
    return plchost::Error{};
}

// Which clock the gateway's timers read: the steady one, or the rig's own
// manual clock, which only the test moves on.
enum class Time { real, manual };

struct Rig {
    plchost::ManualClock clock;  // before the gateway, which it outlives
    plcsim::Controller sim;
    plchost::Driver driver;
    // Setting GWTRACE in the environment prints the line's trace to stderr, which helps when a
    // test fails.
    plchost::Trace trace{std::getenv("GWTRACE") ? stderr : nullptr};
    LineControl line;
    std::unique_ptr<plcgw::Gateway> gw;
    std::thread runner;

    // baud nonzero: the line takes the wire time of every byte at that baud
    // (and the gateway knows it), as a serial line does.
    explicit Rig(plcgw::GatewayOptions o = {}, std::vector<std::uint8_t> stations = {1, 2, 7}, unsigned baud = 0,
                 Time time = Time::real) {
        if (time == Time::manual) o.clock = &clock;
        sim.SetStations(stations);
        line.baud = baud;
        if (baud) o.line.session.line.baud = baud;
        std::string error, lineerror;
        const plchost::Error loaded = driver.Load(plchost::Driver::DefaultPath());
        if (!loaded.ok()) ADD_FAILURE() << loaded.text;
        o.modbus = "127.0.0.1:0";
        o.http = "127.0.0.1:0";
        gw = std::make_unique<plcgw::Gateway>(
            driver,
            [this](std::unique_ptr<plchost::Transport>& out) { return SimLine(sim, line, out); },
            "test line", o, trace);
        if (!gw->Start(error, lineerror)) ADD_FAILURE() << error;
        runner = std::thread([this] { gw->Run(); });
    }
    ~Rig() {
        gw->Stop();
        runner.join();
    }
    unsigned Port() const { return gw->ModbusPort(); }
};

// A Modbus TCP client whose every wait is bounded.
class Client {
public:
    explicit Client(unsigned port) : sock_(io_) {
        std::error_code ec;
        sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // The call returns when all bytes are handed to the system and throws on an error, so a broken
    // connection ends the test here.
    void Send(const Bytes& b) { asio::write(sock_, asio::buffer(b)); }

    // Sized once and filled: at -O3 gcc 12 takes the growth of a 7-byte
    // vector by insert for an overrun (-Warray-bounds).
    static Bytes Adu(std::uint16_t tx, std::uint8_t unit, const Bytes& pdu) {
        constexpr std::size_t kHeader = 7;  // transaction, protocol, length, unit
        // The length field counts the unit byte and the PDU but not the six bytes before them: a
        // PDU of 5 bytes gives 6.
        const unsigned len = static_cast<unsigned>(pdu.size() + 1);
        // The vector starts as zeros, which leaves the protocol id in bytes 2 and 3 at the 0 that
        // Modbus TCP requires.
        Bytes a(kHeader + pdu.size());
        a[0] = static_cast<std::uint8_t>(tx >> 8);
        a[1] = static_cast<std::uint8_t>(tx);
        a[4] = static_cast<std::uint8_t>(len >> 8);
        a[5] = static_cast<std::uint8_t>(len);
        a[6] = unit;
        std::copy(pdu.begin(), pdu.end(), a.begin() + kHeader);
        return a;
    }

    // Runs one asynchronous read started by start(handler) for at most ms;
    // false when it did not end by then (it is cancelled), else its error.
    template <typename Start>
    bool Await(Start start, unsigned ms, std::error_code& e) {
        bool done = false;
        start([&](std::error_code ec, std::size_t) {
            done = true;
            e = ec;
        });
        // An io_context that ran out of work stays stopped until restarted. Without this, the
        // second call on a client would return at once without reading.
        io_.restart();
        io_.run_for(std::chrono::milliseconds(ms));
        if (done) return true;
        // The handler refers to done and e, which live in this call and its caller. So after the
        // cancel the context runs until the handler has been called, and nothing is left that
        // could write to them later.
        sock_.cancel();
        io_.restart();
        io_.run();
        return false;
    }

    // Reads n bytes; false on timeout or close.
    bool Read(std::uint8_t* p, std::size_t n, unsigned ms = 5000) {
        std::error_code e;
        // Two things must hold: the read ended in time, and it ended without an error. async_read
        // completes when all n bytes are there, so a connection closed halfway counts as a
        // failure.
        return Await([&](auto handler) { asio::async_read(sock_, asio::buffer(p, n), handler); }, ms, e) && !e;
    }

    // The answer PDU to the next answer, which must carry tx and unit.
    Bytes Answer(std::uint16_t tx, std::uint8_t unit) {
        std::uint8_t h[7];
        if (!Read(h, 7)) {
            // Giving up here avoids reading a length from a header that never arrived. The empty
            // PDU then fails the caller's comparison too.
            ADD_FAILURE() << "no answer to transaction " << tx;
            return {};
        }
        // Header numbers are sent high byte first. Checking the transaction id here makes each
        // call a check of the order as well, since the next answer on the socket has to be the one
        // asked for.
        EXPECT_EQ(unsigned(h[0] << 8 | h[1]), tx);
        EXPECT_EQ(h[2] | h[3], 0);
        EXPECT_EQ(h[6], unit);
        const unsigned len = unsigned(h[4] << 8 | h[5]);
        // The length includes the unit byte, which has already been read with the header, so the
        // PDU is one byte shorter.
        Bytes pdu(len - 1);
        if (!Read(pdu.data(), pdu.size())) ADD_FAILURE() << "answer to transaction " << tx << " cut short";
        return pdu;
    }

    Bytes Ask(std::uint8_t unit, const Bytes& pdu) {
        // A new id for each request, starting at 1: an answer left over from an earlier request
        // fails the check in Answer and is not taken for this one.
        const std::uint16_t tx = ++tx_;
        Send(Adu(tx, unit, pdu));
        return Answer(tx, unit);
    }

    // True when the gateway closes the connection within ms.
    bool Closed(unsigned ms = 5000) {
        std::uint8_t b;
        std::error_code e;
        // A byte received or a timeout gives false. A reset counts as closed next to a normal end,
        // because TCP may send one when a socket is closed with data still unread.
        return Await([&](auto handler) { sock_.async_read_some(asio::buffer(&b, 1), handler); }, ms, e) &&
               (e == asio::error::eof || e == asio::error::connection_reset);
    }

private:
    asio::io_context io_;
    tcp::socket sock_;
    std::uint16_t tx_ = 0;
};

Bytes ReadRegs(unsigned addr, unsigned n) {
    // The casts keep the low eight bits, so each number is split high byte first: address 0xA064
    // becomes A0 64.
    return {0x03, std::uint8_t(addr >> 8), std::uint8_t(addr), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// n requests sent back to back, without waiting: request k has transaction
// id tx0 + k and carries pdu(k).
template <typename Pdu>
Bytes Burst(std::uint16_t tx0, std::uint8_t unit, std::uint16_t n, Pdu pdu) {
    // All requests go into one buffer and hence one write, so the gateway can find several of them
    // waiting when it reads.
    Bytes burst;
    for (std::uint16_t k = 0; k < n; ++k) {
        const Bytes adu = Client::Adu(static_cast<std::uint16_t>(tx0 + k), unit, pdu(k));
        burst.insert(burst.end(), adu.begin(), adu.end());
    }
    return burst;
}
Bytes ReadCoils(unsigned addr, unsigned n) {
    return {0x01, std::uint8_t(addr >> 8), std::uint8_t(addr), std::uint8_t(n >> 8), std::uint8_t(n)};
}
// An exception answer is the function code with its top bit set, then the code: function 0x03
// comes back as 0x83.
Bytes Exception(std::uint8_t fc, std::uint8_t code) { return {std::uint8_t(fc | 0x80), code}; }

// Whether what the gateway shows comes true within 5 s: for a state a
// test waits for before it goes on, in place of a sleep.
bool Eventually(const std::function<bool()>& shown) {
    for (int k = 0; k < 5000; ++k) {
        if (shown()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return shown();
}

plcgw::StationHealth Health(const plcgw::Snapshot& s, unsigned station) {
    // This looks at the first line, the one line a Rig has. A station that is missing is reported
    // as a failure, since the default value returned could pass for a healthy one.
    for (const plcgw::StationHealth& h : s.lines.at(0).stations)
        if (h.station == station) return h;
    ADD_FAILURE() << "station " << station << " not on the status";
    return {};
}

TEST(Gateway, RegistersReachTheirElements) {
    Rig rig;
    Client c(rig.Port());
    // Function 16 to 0xA064 and on: d100, d101, d102 of station 2.
    EXPECT_EQ(c.Ask(2, {0x10, 0xA0, 0x64, 0x00, 0x03, 0x06, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x07}),
              (Bytes{0x10, 0xA0, 0x64, 0x00, 0x03}));
    // The simulator's memory is read directly, so a mistake made in the same way when writing and
    // when reading cannot cancel out.
    EXPECT_EQ(rig.sim.Register(2, 0xA064), 0x1234);
    EXPECT_EQ(rig.sim.Register(2, 0xA065), 0xABCD);
    EXPECT_EQ(rig.sim.Register(2, 0xA066), 0x0007);
    EXPECT_EQ(rig.sim.Register(1, 0xA064), 0) << "station 1 has its own memory";
    // Function 06, and the last register of the address space.
    EXPECT_EQ(c.Ask(1, {0x06, 0xFF, 0xFF, 0xBE, 0xEF}), (Bytes{0x06, 0xFF, 0xFF, 0xBE, 0xEF}));
    EXPECT_EQ(rig.sim.Register(1, 0xFFFF), 0xBEEF);
    // A single-register function 16 answers as function 16.
    EXPECT_EQ(c.Ask(1, {0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x2A}), (Bytes{0x10, 0x00, 0x05, 0x00, 0x01}));
    EXPECT_EQ(rig.sim.Register(1, 5), 42);

    // This value is set behind the gateway's back: the next read has to fetch it from the
    // controller.
    rig.sim.SetRegister(2, 0xA067, 0x5555);
    EXPECT_EQ(c.Ask(2, ReadRegs(0xA064, 4)), (Bytes{0x03, 8, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x07, 0x55, 0x55}));
    // The values run up to 124 * 7 = 868, or 0x0364, so both bytes of a register are in use and
    // swapped bytes would show.
    for (unsigned k = 0; k < 125; ++k) rig.sim.SetRegister(1, static_cast<std::uint16_t>(0x7000 + k), std::uint16_t(k * 7));
    const Bytes r = c.Ask(1, ReadRegs(0x7000, 125));
    // Two bytes for the function and the byte count, then two for each of the 125 registers, the
    // most one read may ask for.
    ASSERT_EQ(r.size(), 2u + 250u);
    for (unsigned k = 0; k < 125; ++k) EXPECT_EQ(unsigned(r[2 + 2 * k] << 8 | r[3 + 2 * k]), k * 7) << k;
}

TEST(Gateway, CoilsAreReadInGroupsAndAnsweredExactly) {
    Rig rig;
    Client c(rig.Port());
    EXPECT_EQ(c.Ask(1, {0x05, 0x60, 0x05, 0xFF, 0x00}), (Bytes{0x05, 0x60, 0x05, 0xFF, 0x00}));
    EXPECT_TRUE(rig.sim.Coil(1, 0x6005));
    // Coils 0x6003..0x6007 (Y3..Y7) with only Y5 on: bit 2 of one byte.
    EXPECT_EQ(c.Ask(1, ReadCoils(0x6003, 5)), (Bytes{0x01, 1, 0x04}));
    EXPECT_EQ(c.Ask(1, {0x05, 0x60, 0x05, 0x00, 0x00}), (Bytes{0x05, 0x60, 0x05, 0x00, 0x00}));
    EXPECT_FALSE(rig.sim.Coil(1, 0x6005));

    // 2000 coils from 7, a pattern laid down in the simulator: two reads of
    // the driver, one answer of 250 bytes.
    for (unsigned k = 0; k < 2100; ++k) rig.sim.SetCoil(1, static_cast<std::uint16_t>(k), k % 3 == 0 || k % 7 == 0);
    const Bytes r = c.Ask(1, ReadCoils(7, 2000));
    ASSERT_EQ(r.size(), 2u + 250u);
    EXPECT_EQ(r[1], 250);
    for (unsigned k = 0; k < 2000; ++k) {
        const unsigned coil = 7 + k;
        // The first coil asked for is bit 0 of the first data byte, whatever its address: coil 7
        // is k = 0, coil 15 is k = 8 and starts the second byte.
        EXPECT_EQ(r[2 + k / 8] >> (k % 8) & 1, unsigned(coil % 3 == 0 || coil % 7 == 0)) << "coil " << coil;
    }
    // The top of the address space.
    rig.sim.SetCoil(1, 0xFFFF, true);
    // Coil 0xFFFE is off and takes bit 0; 0xFFFF is on and takes bit 1, which makes 0x02.
    EXPECT_EQ(c.Ask(1, ReadCoils(0xFFFE, 2)), (Bytes{0x01, 1, 0x02}));
}

TEST(Gateway, AnswersComeBackInOrderToAPipeliningClient) {
    Rig rig;
    Client c(rig.Port());
    for (unsigned k = 0; k < 16; ++k) rig.sim.SetRegister(1, static_cast<std::uint16_t>(100 + k), std::uint16_t(1000 + k));
    // Several requests without waiting, one refused by the gateway itself in
    // the middle: the answers keep the requests' order.
    const Bytes burst = Burst(0x4000, 1, 12, [](std::uint16_t k) {
        return k == 5 ? Bytes{0x2B, 0x0E, 0x01, 0x00} : ReadRegs(100u + k, 1);
    });
    c.Send(burst);
    // Answer fails on an id out of turn. The refused request needs no trip to the line and could
    // be ready first, yet it has to wait for the five before it.
    for (std::uint16_t k = 0; k < 12; ++k) {
        const Bytes a = c.Answer(static_cast<std::uint16_t>(0x4000 + k), 1);
        if (k == 5) EXPECT_EQ(a, Exception(0x2B, EX_ILLEGAL_FUNCTION));
        else EXPECT_EQ(a, (Bytes{0x03, 2, std::uint8_t((1000 + k) >> 8), std::uint8_t(1000 + k)})) << k;
    }
}

TEST(Gateway, AMalformedHeaderClosesThatConnectionOnly) {
    Rig rig;
    // Each entry is a header alone with no PDU after it, so the connection must be closed on the
    // header's evidence without waiting for more bytes.
    const Bytes bad[] = {
        {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01},  // protocol id 1
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01},  // length 1
        {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01},  // length 255
    };
    Client good(rig.Port());
    for (const Bytes& b : bad) {
        Client c(rig.Port());
        c.Send(b);
        EXPECT_TRUE(c.Closed()) << plchost::Hex(b);
        // The client that connected before the bad ones is still served after each of them.
        EXPECT_EQ(good.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    }
    EXPECT_EQ(rig.gw->Status().counters.badheader, 3u);
}

TEST(Gateway, ADeadStationCostsTimeoutsOnlyUntilItIsMarkedOffline) {
    plcgw::GatewayOptions o;
    o.line.offlineafter = 3;
    o.line.backoffms = 300;
    o.line.session.timeoutms = 100;
    Rig rig(o, {1, 2, 7}, 0, Time::manual);
    Client c(rig.Port());
    rig.line.dead = 7;
    auto tries = [&] { return rig.gw->Status().counters.tries; };
    const auto start = tries();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    EXPECT_EQ(tries() - start, 3u) << "three requests of one try each, the gateway's default";
    // Offline: answered at once, nothing on the line; station 1 is served.
    // Only station 1's answers are the line's latency.
    const unsigned long long samples = rig.gw->Status().lines.at(0).latency.count;
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
        EXPECT_EQ(c.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    }
    EXPECT_EQ(tries() - start, 3u + 10u);
    EXPECT_EQ(rig.gw->Status().lines.at(0).latency.count - samples, 10u) << "the offline answers are not the line's";
    const plcgw::StationHealth h = Health(rig.gw->Status(), 7);
    EXPECT_TRUE(h.offline);
    EXPECT_EQ(h.skipped, 10u);
    // A microsecond short of the backoff it is still answered at once; at
    // the backoff one probe, of one try, goes out.
    rig.clock.Advance(300000 - 1);
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    EXPECT_EQ(tries() - start, 3u + 10u) << "within the backoff";
    rig.clock.Advance(1);
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    EXPECT_EQ(tries() - start, 3u + 10u + 1u);
    // It comes back: the next probe, after a doubled backoff, gets its answer.
    rig.line.dead = -1;
    rig.sim.SetRegister(7, 0, 77);
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET)) << "still within the backoff";
    rig.clock.Advance(600000 - 1);
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET)) << "the backoff has doubled";
    EXPECT_EQ(tries() - start, 3u + 10u + 1u);
    rig.clock.Advance(1);
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 77}));
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 77}));
    EXPECT_FALSE(Health(rig.gw->Status(), 7).offline);
}

TEST(Gateway, TheControllersExceptionsPassThrough) {
    Rig rig;
    plcsim::Faults f;
    // A rate of 1.0 turns each answer into an exception, so the result does not depend on chance.
    f.exception = 1.0;
    f.exceptioncode = EX_ILLEGAL_ADDRESS;
    rig.sim.SetFaults(f, 1);
    Client c(rig.Port());
    EXPECT_EQ(c.Ask(1, ReadRegs(0x1234, 2)), Exception(0x03, EX_ILLEGAL_ADDRESS));
    EXPECT_EQ(c.Ask(1, {0x06, 0x00, 0x01, 0x00, 0x02}), Exception(0x06, EX_ILLEGAL_ADDRESS));
    // Exceptions are answers: the station stays online.
    EXPECT_FALSE(Health(rig.gw->Status(), 1).offline);
}

TEST(Gateway, ALineThatWillNotOpenAnswers0AAndIsRetried) {
    plcgw::GatewayOptions o;
    o.line.reopenms = 50;
    o.line.reopenmaxms = 100;
    Rig rig(o, {1, 2, 7}, 0, Time::manual);
    Client c(rig.Port());
    auto reopens = [&] { return rig.gw->Status().counters.reopens; };
    EXPECT_EQ(c.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    rig.line.works = false;
    // The request that finds the line broken, and those after it while the
    // line stays closed.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(c.Ask(1, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_PATH)) << k;
    EXPECT_EQ(reopens(), 1u) << "once, within the request that found it broken";
    // That reopen failed too: the next is a doubled wait away, and no
    // sooner. The line's loop looks at the clock before it serves a request,
    // so a request after the clock moved shows what the loop saw.
    rig.clock.Advance(100000 - 1);
    EXPECT_EQ(c.Ask(1, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_PATH));
    EXPECT_EQ(reopens(), 1u);
    rig.clock.Advance(1);
    EXPECT_TRUE(Eventually([&] { return reopens() == 2u; })) << "reopened in the background";
    plcgw::Snapshot s = rig.gw->Status();
    EXPECT_EQ(s.lines.at(0).state, plcgw::LineState::down);
    EXPECT_EQ(s.counters.linefailures, 1u);
    rig.line.works = true;
    rig.clock.Advance(100000);  // the wait is held at reopenmaxms
    EXPECT_TRUE(Eventually([&] { return rig.gw->Status().lines.at(0).state == plcgw::LineState::open; }));
    EXPECT_EQ(c.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    EXPECT_EQ(rig.gw->Status().lines.at(0).state, plcgw::LineState::open);
}

TEST(Gateway, BroadcastWritesReachEveryStationAndAreAnswered) {
    plcgw::GatewayOptions o;
    o.line.broadcastms = 5;
    Rig rig(o);
    Client c(rig.Port());
    // Stations do not answer a broadcast on a serial line, so this answer comes from the gateway:
    // the one a single station would give.
    EXPECT_EQ(c.Ask(0, {0x06, 0x00, 0x20, 0x00, 0x63}), (Bytes{0x06, 0x00, 0x20, 0x00, 0x63}));
    EXPECT_EQ(rig.sim.Register(1, 0x20), 0x63);
    EXPECT_EQ(rig.sim.Register(2, 0x20), 0x63);
    EXPECT_EQ(rig.sim.Register(7, 0x20), 0x63);
    EXPECT_EQ(rig.gw->Status().counters.broadcasts, 1u);
}

// A broadcast is sent with the session's checks: a collision heard in the
// echo is tried again, not taken for a broken line.
TEST(Gateway, ACollisionDuringABroadcastIsTriedAgainAndTheLineStaysOpen) {
    plcgw::GatewayOptions o;
    o.line.broadcastms = 5;
    // One try for the collision and one to get through. The gateway's default is a single try,
    // which the collision alone would use up.
    o.line.session.tries = 2;
    Rig rig(o);
    Client c(rig.Port());
    rig.line.collide = 1;
    EXPECT_EQ(c.Ask(0, {0x06, 0x00, 0x21, 0x00, 0x07}), (Bytes{0x06, 0x00, 0x21, 0x00, 0x07}));
    EXPECT_EQ(rig.sim.Register(1, 0x21), 7);
    EXPECT_EQ(rig.sim.Register(2, 0x21), 7);
    const plcgw::Snapshot s = rig.gw->Status();
    // Neither a failure counted nor a line closed: the collision stayed a matter for the session.
    EXPECT_EQ(s.counters.linefailures, 0u);
    EXPECT_EQ(s.lines.at(0).state, plcgw::LineState::open);
    EXPECT_EQ(c.Ask(1, ReadRegs(0x21, 1)), (Bytes{0x03, 2, 0, 7}));
}

TEST(Gateway, AFullQueueAnswers06) {
    plcgw::GatewayOptions o;
    o.line.queuelimit = 2;
    Rig rig(o);
    // Hold the line: each frame takes 50 ms to go out.
    rig.line.sendms = 50;
    Client c(rig.Port());
    // Reads of different registers, so that none rides on another's transaction.
    c.Send(Burst(0, 2, 8, [](std::uint16_t k) { return ReadRegs(k, 1); }));
    unsigned busy = 0, served = 0;
    for (std::uint16_t k = 0; k < 8; ++k) {
        // Answered or refused, each request gets its reply in turn, so eight reads in order
        // account for all of them.
        const Bytes a = c.Answer(k, 2);
        if (a == Exception(0x03, EX_DEVICE_BUSY)) ++busy;
        else if (a == Bytes{0x03, 2, 0, 0}) ++served;
        else ADD_FAILURE() << plchost::Hex(a);
    }
    EXPECT_EQ(busy + served, 8u);
    // How many are served depends on when the line takes requests out of the queue, so the test
    // sets bounds and not exact numbers.
    EXPECT_GE(busy, 4u) << "one on the line and two waiting, the rest refused";
    EXPECT_GE(served, 2u);
    // The counter has to agree with the refusals the client saw.
    EXPECT_EQ(rig.gw->Status().counters.busy, busy);
}

}  // namespace

namespace {

TEST(Gateway, ConnectionsPastTheLimitAreClosed) {
    plcgw::GatewayOptions o;
    o.server.maxclients = 2;
    Rig rig(o);
    // Held by pointer so that this one connection can be closed in the middle of the test.
    auto a = std::make_unique<Client>(rig.Port());
    Client b(rig.Port());
    // An answer to each proves that the gateway has accepted both. Without it the third connection
    // might be counted before them.
    EXPECT_EQ(a->Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    EXPECT_EQ(b.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
    {
        // The connect itself succeeds, because the system completes it before the gateway sees the
        // connection. The refusal shows as a close right after.
        Client c(rig.Port());
        EXPECT_TRUE(c.Closed()) << "a third connection";
    }
    EXPECT_EQ(rig.gw->Status().counters.refused, 1u);
    // The gateway notices the close a little later, so the loop below polls its client count for
    // up to 50 * 20 ms, one second.
    a.reset();
    // Once the first has gone, there is room again.
    for (int k = 0; k < 50 && rig.gw->Status().clients > 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client d(rig.Port());
    EXPECT_EQ(d.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 0}));
}

TEST(Gateway, AClientPastItsOutstandingBoundIsNotReadFurther) {
    plcgw::GatewayOptions o;
    o.server.maxoutstanding = 2;
    Rig rig(o);
    // Slow frames keep requests outstanding, so that the bound is reached.
    rig.line.sendms = 30;
    Client c(rig.Port());
    c.Send(Burst(0, 1, 8, [](std::uint16_t k) { return ReadRegs(k, 1); }));
    for (std::uint16_t k = 0; k < 8; ++k) EXPECT_EQ(c.Answer(k, 1), (Bytes{0x03, 2, 0, 0})) << k;
    // The requests waited in the socket, not in the gateway's queue.
    EXPECT_LE(rig.gw->Status().lines.at(0).queuemax, 2u);
    // All eight were served and none refused: holding back the reading slows the client down and
    // loses nothing.
    EXPECT_EQ(rig.gw->Status().counters.busy, 0u);
}

}  // namespace

// ---- Lifetime, deadlines, coalescing, several lines ----------------------

namespace {


// Every kind of failed start, then the gateway destroyed without ever running:
// under AddressSanitizer a listener outliving its io_context shows here.
TEST(Gateway, TeardownAfterEveryKindOfFailedStart) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    struct Case {
        const char* name;
        std::string modbus, rtu, http;
        bool lineworks;
        bool starts;
        std::vector<std::pair<unsigned, unsigned>> units2;  // a second line's units, when not empty
    };
    const Case cases[] = {
        {"modbus_not_an_address", "nothost:502", "", "", true, false, {}},
        {"http_not_an_address_after_modbus", "127.0.0.1:0", "", "nothost:80", true, false, {}},
        {"rtu_port_taken", "127.0.0.1:0", busy, "127.0.0.1:0", true, false, {}},
        {"modbus_port_taken", busy, "", "", true, false, {}},
        {"bad_host_port", "127.0.0.1", "", "", true, false, {}},
        {"units_overlap", "127.0.0.1:0", "", "", true, false, {{5, 20}}},
        {"line_does_not_open", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0", false, true, {}},
    };
    plcsim::Controller sim;
    sim.SetStations({1});
    plchost::Driver driver;
    std::string error;
    ASSERT_TRUE(Ok(driver.Load(plchost::Driver::DefaultPath())));
    plchost::Trace trace;
    for (const Case& c : cases) {
        LineControl control;
        control.works = c.lineworks;
        plcgw::GatewayOptions o;
        o.modbus = c.modbus;
        o.rtu = c.rtu;
        o.http = c.http;
        plcgw::LineConfig a;
        a.name = "a";
        a.open = [&](std::unique_ptr<plchost::Transport>& out) { return SimLine(sim, control, out); };
        a.units = {{1, 10}};
        o.lines.push_back(a);
        if (!c.units2.empty()) {
            plcgw::LineConfig b = a;
            b.name = "b";
            b.units = c.units2;
            o.lines.push_back(b);
        }
        auto gw = std::make_unique<plcgw::Gateway>(driver, o, trace);
        std::string lineerror;
        error.clear();
        EXPECT_EQ(gw->Start(error, lineerror), c.starts) << c.name << ": " << error;
        EXPECT_EQ(error.empty(), c.starts) << c.name;
        EXPECT_EQ(lineerror.empty(), c.lineworks) << c.name;
        gw.reset();
    }
}

// A request whose deadline passes while it waits is not carried out, and is
// answered 0B; the one on the line is answered. Held no time, all three go.
TEST(Gateway, ARequestPastItsDeadlineNeverReachesTheLine) {
    struct Case {
        std::uint64_t waitedus;
        unsigned late;
    };
    for (const Case cs : {Case{0, 0}, Case{150001, 2}}) {
        SCOPED_TRACE("held " + std::to_string(cs.waitedus) + " us");
        plcgw::GatewayOptions o;
        o.line.deadlinems = 150;
        Rig rig(o, {1, 2, 7}, 0, Time::manual);
        Client c(rig.Port());
        const auto frames = rig.gw->Status().counters.frames;
        rig.line.held = true;
        c.Send(Burst(0, 1, 3, [](std::uint16_t k) { return ReadRegs(k, 1); }));
        // The first on the line and held there, the other two behind it.
        ASSERT_TRUE(Eventually([&] {
            const plcgw::LineSnapshot l = rig.gw->Status().lines.at(0);
            return l.busy && l.queuedepth == 2;
        }));
        rig.clock.Advance(cs.waitedus);
        rig.line.held = false;
        EXPECT_EQ(c.Answer(0, 1), (Bytes{0x03, 2, 0, 0}));
        const Bytes rest = cs.late ? Exception(0x03, EX_GATEWAY_TARGET) : Bytes{0x03, 2, 0, 0};
        EXPECT_EQ(c.Answer(1, 1), rest);
        EXPECT_EQ(c.Answer(2, 1), rest);
        const plcgw::Snapshot s = rig.gw->Status();
        EXPECT_EQ(s.counters.frames - frames, 3u - cs.late);
        EXPECT_EQ(s.counters.deadline, cs.late);
        EXPECT_EQ(Health(s, 1).deadline, cs.late);
    }
}

// While the line is busy with a slow exchange, an offline station's request
// is answered at once, not after it.
TEST(Gateway, AnOfflineStationIsAnsweredAtOnceEvenWhileTheLineIsBusy) {
    plcgw::GatewayOptions o;
    o.line.offlineafter = 1;
    o.line.backoffms = 60000;
    o.line.session.timeoutms = 50;
    Rig rig(o, {1, 2, 7}, 0, Time::manual);
    rig.line.dead = 7;
    Client c(rig.Port()), other(rig.Port());
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    ASSERT_TRUE(Health(rig.gw->Status(), 7).offline);
    rig.line.held = true;
    other.Send(Client::Adu(1, 1, ReadRegs(0, 1)));
    ASSERT_TRUE(Eventually([&] { return rig.gw->Status().lines.at(0).busy; }));
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    EXPECT_TRUE(rig.gw->Status().lines.at(0).busy) << "answered while the other request was still held on the line";
    rig.line.held = false;
    EXPECT_EQ(other.Answer(1, 1), (Bytes{0x03, 2, 0, 0}));
}

// A station's own timeout: a dead station costs its timeout, not the line's.
TEST(Gateway, AStationsOwnTimeoutBoundsWhatItCosts) {
    plcgw::GatewayOptions o;
    o.line.session.timeoutms = 2000;
    // The entry for station 7 replaces the line's 2000 ms for that station. The limit of 500 ms
    // below lies well between the two.
    o.line.stations[7].timeoutms = 60;
    Rig rig(o);
    rig.line.dead = 7;
    Client c(rig.Port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// Eight clients with the same read at the same moment: one transaction.
TEST(Gateway, IdenticalReadsRideOnOneTransaction) {
    Rig rig;
    // The first read is held for 80 ms, so that the others arrive while it is still on its way.
    rig.line.sendms = 80;
    rig.sim.SetRegister(1, 0x10, 4242);
    std::vector<std::unique_ptr<Client>> clients;
    // All connections are made first, so the eight sends that follow come close together.
    for (int k = 0; k < 8; ++k) clients.push_back(std::make_unique<Client>(rig.Port()));
    const auto frames = rig.gw->Status().counters.frames;
    // The same transaction id on each connection: ids belong to a connection, so a shared result
    // still has to reach every client. The value 4242 is 0x1092.
    for (auto& c : clients) c->Send(Client::Adu(9, 1, ReadRegs(0x10, 1)));
    for (auto& c : clients) EXPECT_EQ(c->Answer(9, 1), (Bytes{0x03, 2, 0x10, 0x92}));
    const plcgw::Snapshot s = rig.gw->Status();
    EXPECT_LE(s.counters.frames - frames, 2u) << "the first read, and at most one that came before it went out";
    // Each of the eight requests either caused a frame or rode on one, so the two numbers add up
    // to 8 whatever the timing was.
    EXPECT_EQ(s.counters.coalesced + (s.counters.frames - frames), 8u);
}

// A read that comes after a write is never answered from a transaction that
// began before the write, whether it waits, is on the line or is cached.
TEST(Gateway, NoReadIsAnsweredFromBeforeAWriteThatCameFirst) {
    struct Case {
        const char* name;
        unsigned cachems;
        bool samestation;
    };
    const Case cases[] = {{"joined_read", 0, true}, {"cached_read", 60000, true}, {"other_station_write", 0, false}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        plcgw::GatewayOptions o;
        o.line.cachems = cs.cachems;
        Rig rig(o, {1, 2, 7}, 0, Time::manual);
        rig.sim.SetRegister(1, 0x20, 1);
        rig.sim.SetRegister(2, 0x20, 1);
        Client a(rig.Port()), w(rig.Port()), b(rig.Port());
        if (cs.cachems) {
            EXPECT_EQ(a.Ask(1, ReadRegs(0x20, 1)), (Bytes{0x03, 2, 0, 1})) << cs.name;
        }
        // Each request taken by the line before the next is sent, the first
        // held on the line (or answered from the cache) until all three are in.
        auto taken = [&] { return rig.gw->Status().lines.at(0).counters.requests; };
        const auto before = taken();
        rig.line.held = true;
        a.Send(Client::Adu(1, 1, ReadRegs(0x20, 1)));
        ASSERT_TRUE(Eventually([&] { return taken() == before + 1 && (cs.cachems || rig.gw->Status().lines.at(0).busy); }));
        const std::uint8_t ws = cs.samestation ? 1 : 2;
        w.Send(Client::Adu(2, ws, {0x06, 0x00, 0x20, 0x00, 0x05}));
        ASSERT_TRUE(Eventually([&] { return taken() == before + 2; }));
        b.Send(Client::Adu(3, 1, ReadRegs(0x20, 1)));
        ASSERT_TRUE(Eventually([&] { return taken() == before + 3; }));
        rig.line.held = false;
        EXPECT_EQ(a.Answer(1, 1), (Bytes{0x03, 2, 0, 1})) << cs.name;
        EXPECT_EQ(w.Answer(2, ws), (Bytes{0x06, 0x00, 0x20, 0x00, 0x05})) << cs.name;
        const Bytes want = cs.samestation ? Bytes{0x03, 2, 0, 5} : Bytes{0x03, 2, 0, 1};
        EXPECT_EQ(b.Answer(3, 1), want) << cs.name;
    }
}

// Three lines in one gateway: two by unit ranges on the shared listener, one
// on a listener of its own. One hangs; the others are served as before.
TEST(Gateway, OneLineHangingDoesNotTouchTheOthers) {
    plcsim::Controller sims[3];
    LineControl controls[3];
    plchost::Driver driver;
    std::string error, lineerror;
    ASSERT_TRUE(Ok(driver.Load(plchost::Driver::DefaultPath())));
    plchost::Trace trace;
    plcgw::GatewayOptions o;
    o.modbus = "127.0.0.1:0";
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        sims[i].SetStations({1, 2, 15, 16});
        sims[i].SetRegister(i < 2 ? (i == 0 ? 1 : 15) : 1, 0, static_cast<std::uint16_t>(100 + i));
        plcgw::LineConfig c;
        c.name = names[i];
        c.open = [&sims, &controls, i](std::unique_ptr<plchost::Transport>& out) {
            return SimLine(sims[i], controls[i], out);
        };
        if (i == 0) c.units = {{1, 9}};
        if (i == 1) c.units = {{10, 20}};
        if (i == 2) c.modbus = "127.0.0.1:0";
        o.lines.push_back(c);
    }
    plcgw::Gateway gw(driver, o, trace);
    ASSERT_TRUE(gw.Start(error, lineerror)) << error;
    std::thread runner([&] { gw.Run(); });
    {
        ASSERT_EQ(gw.Servers().ModbusPorts().size(), 2u);
        const unsigned own = gw.Servers().ModbusPorts()[0], shared = gw.Servers().ModbusPorts()[1];
        Client ca(shared), cb(shared), cc(own), hung(shared);
        EXPECT_EQ(ca.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 100}));
        EXPECT_EQ(cb.Ask(15, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 101}));
        EXPECT_EQ(cc.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 102}));
        EXPECT_EQ(ca.Ask(30, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_PATH)) << "no line has unit 30";
        // Line a hangs: every frame takes 3 s to go out.
        controls[0].sendms = 3000;
        hung.Send(Client::Adu(1, 2, ReadRegs(0, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 20; ++k) {
            EXPECT_EQ(cb.Ask(15, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 101}));
            EXPECT_EQ(cc.Ask(1, ReadRegs(0, 1)), (Bytes{0x03, 2, 0, 102}));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        const plcgw::Snapshot s = gw.Status();
        ASSERT_EQ(s.lines.size(), 3u);
        EXPECT_TRUE(s.lines[0].busy);
        EXPECT_EQ(s.lines[1].counters.answers, 21u);
        EXPECT_EQ(s.lines[2].counters.answers, 21u);
        controls[0].sendms = 0;
        EXPECT_EQ(hung.Answer(1, 2), (Bytes{0x03, 2, 0, 0}));
    }
    gw.Stop();
    runner.join();
}

}  // namespace

namespace {

// The page marks what is wrong: a station that never answered is shown as
// what it is, never as online; behind a line that is down, every station is
// shown as down, whatever it did last; a station of the configuration that
// nobody asked for yet is "not asked yet"; and each with its name.
TEST(Gateway, TheStatusPageShowsEachStationAsItsLineLetsItBe) {
    const plcgw::StationState states[] = {plcgw::StationState::unknown, plcgw::StationState::failing,
                                          plcgw::StationState::offline, plcgw::StationState::online};
    for (const plcgw::LineState line : {plcgw::LineState::open, plcgw::LineState::down}) {
        const bool down = line == plcgw::LineState::down;
        SCOPED_TRACE(down ? "line down" : "line open");
        plcgw::Snapshot s;
        plcgw::LineSnapshot l;
        l.name = "ttyUSB0";
        l.state = line;
        if (down) l.error = "cannot open /dev/ttyUSB0";
        for (unsigned k = 0; k < 4; ++k) {
            plcgw::StationHealth h;
            h.station = static_cast<std::uint8_t>(k + 1);
            h.state = states[k];
            l.stations.push_back(h);
        }
        l.configured = {{4, "boiler <2>"}, {9, "pump"}, {12, ""}};  // 4 asked; 9 and 12 not yet
        s.lines.push_back(l);
        const std::string html = plcgw::StatusHtml(s), json = plcgw::StatusJson(s);
        EXPECT_NE(html.find(std::string("id=\"line0-state\">") + (down ? "down" : "open") + "<"), std::string::npos);
        if (down) {
            EXPECT_NE(html.find("cannot open /dev/ttyUSB0"), std::string::npos);
        }
        const struct {
            unsigned station;
            const char *state, *cell, *tile, *name;
        } rows[] = {
            {1, "unknown", "unknown", "never answered", nullptr},
            {2, "failing", "failing", "never answered", nullptr},
            {3, "offline", "offline", "offline", nullptr},
            {4, "online", "online", "never answered", "boiler &lt;2&gt;"},
            {9, "not_asked", "not asked yet", "not asked yet", "pump"},
            {12, "not_asked", "not asked yet", "not asked yet", nullptr},
        };
        const nlohmann::json j = nlohmann::json::parse(json);
        const auto& stations = j["lines"][0]["stations"];
        ASSERT_EQ(stations.size(), std::size(rows)) << json;
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            const auto& r = rows[k];
            const std::string id = "s" + std::to_string(r.station);
            const std::string state = down ? "down" : r.state, cell = down ? "line down" : r.cell,
                              tile = down ? "line down" : r.tile;
            EXPECT_NE(html.find("class=\"" + state + "\" id=\"" + id + "-state\">" + cell + "<"), std::string::npos)
                << id << " " << cell;
            EXPECT_NE(html.find("class=\"tile " + state + "\" id=\"" + id + "-tile\""), std::string::npos) << id;
            EXPECT_NE(html.find("id=\"" + id + "-tile-note\">" + tile + "<"), std::string::npos) << id << " " << tile;
            EXPECT_EQ(html.find("id=\"" + id + "-tile-name\">" + (r.name ? r.name : "") + "<") != std::string::npos,
                      r.name != nullptr)
                << id;
            EXPECT_EQ(stations[k]["station"], r.station);
            EXPECT_EQ(stations[k]["state"], state) << id;
            if (r.name) {
                EXPECT_EQ(stations[k]["name"], k == 3 ? "boiler <2>" : r.name);
            } else {
                EXPECT_TRUE(stations[k]["name"].is_null()) << id;
            }
        }
    }
}

// GET path from the status server: the whole reply, or what came within 5 s.
std::string HttpGet(unsigned port, const std::string& path) {
    asio::io_context io;
    tcp::socket sock(io);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string reply;
    std::array<char, 4096> buf{};
    std::function<void()> more = [&] {
        sock.async_read_some(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
            reply.append(buf.data(), n);
            if (!ec) more();
        });
    };
    sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](std::error_code ec) {
                           if (ec) return;
                           asio::async_write(sock, asio::buffer(request), [&](std::error_code e, std::size_t) {
                               if (!e) more();
                           });
                       });
    io.run_for(std::chrono::seconds(5));
    return reply;
}

// Nothing a page does ends the process: a handler that throws answers 500
// and the error list says so; the next request is served as ever. A line
// named with a byte that is no UTF-8 (a serial path as the system gave it)
// is shown, not thrown.
TEST(Gateway, APageThatThrowsAnswers500AndTheServerGoesOn) {
    plchost::Driver driver;
    std::string error, lineerror;
    ASSERT_TRUE(Ok(driver.Load(plchost::Driver::DefaultPath())));
    plchost::Trace trace{nullptr};
    plcgw::GatewayOptions o;
    o.modbus = "127.0.0.1:0";
    o.http = "127.0.0.1:0";
    plcgw::Gateway gw(
        driver,
        [](std::unique_ptr<plchost::Transport>&) {
            return plchost::Fail(plchost::Kind::io, 0, "cannot open /dev/ttyX\xFF");
        },
        "/dev/ttyX\xFF", o, trace);
    gw.Servers().AddPage("/boom", []() -> plcgw::HttpReply { throw std::runtime_error("the page broke"); });
    ASSERT_TRUE(gw.Start(error, lineerror)) << error;
    std::thread runner([&gw] { gw.Run(); });
    const std::string boom = HttpGet(gw.HttpPort(), "/boom");
    EXPECT_EQ(boom.rfind("HTTP/1.1 500 ", 0), 0u) << boom;
    EXPECT_NE(boom.find("the page broke"), std::string::npos) << boom;
    const std::string page = HttpGet(gw.HttpPort(), "/status.json");
    gw.Stop();
    runner.join();
    ASSERT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
    const nlohmann::json j = nlohmann::json::parse(page.substr(page.find("\r\n\r\n") + 4));
    EXPECT_EQ(j["lines"][0]["name"], "/dev/ttyX\xEF\xBF\xBD");
    EXPECT_EQ(j["lines"][0]["state"], "down");
    bool logged = false;
    for (const auto& e : j["errors"]) logged = logged || e["text"] == "status page /boom failed: the page broke";
    EXPECT_TRUE(logged) << j["errors"].dump();
}

// A silent station with several tries: every answer comes within its
// deadline and one frame's wire time, however many tries and however long
// their timeout, and the station is offline after exactly offlineafter
// requests.
TEST(Gateway, TriesShrinkToTheDeadlineAndADeadStationGoesOfflineOnTime) {
    struct Case {
        unsigned timeoutms, tries, deadlinems;
    };
    const Case cases[] = {{2000, 3, 1000}, {300, 3, 1000}, {100, 5, 400}, {2000, 1, 600}, {150, 2, 300}};
    constexpr unsigned BAUD = 19200;
    // A one-register read and its answer, and the scheduling a loaded
    // machine may add to the answer's way back.
    const auto wire = std::chrono::microseconds((8 + 7) * 10 * 1000000 / BAUD);
    const auto slack = std::chrono::milliseconds(100);
    for (const Case& k : cases) {
        SCOPED_TRACE("timeout " + std::to_string(k.timeoutms) + " ms, " + std::to_string(k.tries) + " tries, deadline " +
                     std::to_string(k.deadlinems) + " ms");
        plcgw::GatewayOptions o;
        o.line.session.timeoutms = k.timeoutms;
        o.line.session.tries = k.tries;
        o.line.deadlinems = k.deadlinems;
        o.line.offlineafter = 3;
        o.line.backoffms = 60000;
        Rig rig(o, {1, 2, 7}, BAUD);
        rig.line.dead = 7;
        Client c(rig.Port());
        for (unsigned n = 1; n <= 4; ++n) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(c.Ask(7, ReadRegs(0, 1)), Exception(0x03, EX_GATEWAY_TARGET)) << "request " << n;
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_LE(took, std::chrono::milliseconds(k.deadlinems) + wire + slack) << "request " << n;
            if (n == 4) {
                EXPECT_LT(took, std::chrono::milliseconds(100)) << "offline: answered at once";
            }
        }
        const plcgw::StationHealth h = Health(rig.gw->Status(), 7);
        EXPECT_TRUE(h.offline);
        EXPECT_EQ(h.noanswer, 3u);
        EXPECT_EQ(h.skipped, 1u);
    }
}

// Jain's fairness index of what each client got: 1 when all got the same.
double Jain(const std::vector<unsigned>& x) {
    double sum = 0, squares = 0;
    for (unsigned v : x) {
        sum += v;
        squares += double(v) * v;
    }
    return squares > 0 ? sum * sum / (double(x.size()) * squares) : 0;
}

// An oversubscribed line: more clients, each asking again as soon as it has
// its answer, than the line can serve within the deadline. Every client gets
// its share of answers, and nothing waits past its deadline to be told no.
TEST(Gateway, AnOversubscribedLineGivesEveryClientItsShare) {
    constexpr unsigned BAUD = 19200, CLIENTS = 24, DEADLINE_MS = 300;
    plcgw::GatewayOptions o;
    o.line.deadlinems = DEADLINE_MS;
    Rig rig(o, {1}, BAUD);
    std::vector<unsigned> answers(CLIENTS), refusals(CLIENTS);
    std::vector<std::chrono::steady_clock::duration> longest(CLIENTS);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < CLIENTS; ++i)
        threads.emplace_back([&, i] {
            Client c(rig.Port());
            while (std::chrono::steady_clock::now() < end) {
                const auto t0 = std::chrono::steady_clock::now();
                const Bytes a = c.Ask(1, ReadRegs(10 * i, 10));
                longest[i] = std::max(longest[i], std::chrono::steady_clock::now() - t0);
                if (a.size() == 2u + 2 * 10) ++answers[i];
                else if (a == Exception(0x03, EX_GATEWAY_TARGET)) ++refusals[i];
                else break;
            }
        });
    for (std::thread& t : threads) t.join();
    const unsigned total = std::accumulate(answers.begin(), answers.end(), 0u);
    std::string each;
    for (unsigned v : answers) each += " " + std::to_string(v);
    // 33 bytes at 19200 and two silences: about 21 ms a read, some 140 in
    // 3 s, fewer on a loaded machine.
    EXPECT_GE(total, 50u);
    EXPECT_GE(Jain(answers), 0.95) << "answers per client:" << each;
    EXPECT_GT(*std::min_element(answers.begin(), answers.end()), 0u) << each;
    EXPECT_GT(std::accumulate(refusals.begin(), refusals.end(), 0u), 0u) << "the line was not oversubscribed";
    for (unsigned i = 0; i < CLIENTS; ++i)
        EXPECT_LE(longest[i], std::chrono::milliseconds(DEADLINE_MS + 250)) << "client " << i;
}

// The journal says each state change, at most its limit per key and window,
// and then how many it held back, once the next window opens.
TEST(Gateway, TheJournalHoldsAFlappingLineToItsLimit) {
    plchost::ManualClock clock(1000);
    std::vector<std::string> said;
    plcgw::Journal j([&](const std::string& t) { said.push_back(t); }, &clock, 3, 60000000);
    for (int k = 0; k < 10; ++k) {
        j.Say("line a", k % 2 ? "line a open again" : "line a failed: closed");
        clock.Advance(1000000);
    }
    j.Say("station 7", "station 7 offline");  // another key has its own count
    EXPECT_EQ(said, (std::vector<std::string>{"line a failed: closed", "line a open again", "line a failed: closed",
                                              "station 7 offline"}));
    said.clear();
    clock.Advance(60000000);
    j.Say("line a", "line a open again");
    EXPECT_EQ(said, (std::vector<std::string>{"line a: suppressed 7 messages in the last 70 s", "line a open again"}));
    said.clear();
    j.Say("line a", "line a failed: closed");
    EXPECT_EQ(said, (std::vector<std::string>{"line a failed: closed"})) << "nothing held back in the new window";
}

}  // namespace
