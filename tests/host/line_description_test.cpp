// The one check of a line's speed and framing, which the config file, the
// tool's options and the C interface's line string all call: the rates the
// transports can set and nothing near them, parity letters as written; the
// line string read into a description; and what no description may open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/line/line_description.h"

namespace {

using plchost::BaudList;
using plchost::LineDescription;
using plchost::LineKind;
using plchost::OptionTaken;
using plchost::ParseLineString;
using plchost::CheckBaud;
using plchost::CheckParity;

TEST(LineDescription, BaudRates) {
    const struct {
        unsigned long long baud;
        bool ok;
    } cases[] = {
        {1200, true},    {9600, true},     {19200, true},   {115200, true},
        {921600, true},  {0, false},       {1199, false},   {1201, false},
        {14400, false},  {12345, false},   {1000000, false}, {1843200, false},
        // Wide values that wrap to a good rate in 32 bits.
        {(1ull << 32) + 9600, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(CheckBaud(c.baud, why), c.ok) << c.baud;
        if (!c.ok) {
            EXPECT_EQ(why, "expected one of " + BaudList()) << c.baud;
        }
    }
    EXPECT_EQ(BaudList(), "1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600");
}

TEST(LineDescription, Parity) {
    for (const char* good : {"N", "E", "O"}) {
        std::string why;
        EXPECT_TRUE(CheckParity(good, why)) << good;
    }
    for (const char* bad : {"", "n", "e", "M", "S", "NE", "None", "N "}) {
        std::string why;
        EXPECT_FALSE(CheckParity(bad, why)) << '\'' << bad << '\'';
        EXPECT_EQ(why, "expected N, E or O");
    }
}

TEST(LineString, GoodLinesAreDescribed) {
    LineDescription d;
    std::string error;
    ASSERT_TRUE(ParseLineString("serial:/dev/ttyUSB0?baud=9600&parity=E&stop=2&rs485&rts-before=100&echo", d, {},
                                error))
        << error;
    EXPECT_EQ(d.kind, LineKind::serial);
    EXPECT_EQ(d.address, "/dev/ttyUSB0");
    EXPECT_EQ(d.settings.baud, 9600u);
    EXPECT_EQ(d.settings.parity, 'E');
    EXPECT_EQ(d.settings.stop, 2u);
    EXPECT_TRUE(d.serial.rs485 && d.serial.echo);
    EXPECT_EQ(d.serial.rtsDelayBeforeUs, 100u);
    ASSERT_TRUE(ParseLineString("modbus-tcp:[::1]:502", d, {}, error)) << error;
    EXPECT_EQ(d.kind, LineKind::modbustcp);
    EXPECT_EQ(d.address, "[::1]:502");
    // A description parsed before leaves nothing behind.
    EXPECT_EQ(d.settings.baud, 19200u);
}

// Each bad line is refused naming the text and the part that is wrong.
TEST(LineString, BadLinesNameTheirPart) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"serial", "line 'serial': expected sim, serial:DEVICE, rtu-tcp:HOST:PORT or modbus-tcp:HOST:PORT"},
        {"serial:", "line 'serial:': no device after serial:"},
        {"rtu-tcp:localhost", "line 'rtu-tcp:localhost': "},
        {"sim?baud=14400", "line 'sim?baud=14400': bad value '14400' for baud: expected one of 1200 2400"},
        {"sim?baud=fast", "bad value 'fast' for baud: expected one of 1200"},
        {"sim?baud=4294977296", "bad value '4294977296' for baud: expected one of"},
        {"sim?parity=e", "bad value 'e' for parity: expected N, E or O"},
        {"sim?stop=3", "bad value '3' for stop: expected 1 or 2"},
        {"serial:/dev/x?rts-after=1000001", "bad value '1000001' for rts-after: expected 0 to 1000000"},
        {"serial:/dev/x?echo=1", "echo takes no value"},
        {"modbus-tcp:127.0.0.1:502?echo", "echo is for RTU lines"},
        {"rtu-tcp:127.0.0.1:502?rs485", "rs485: RS-485 mode and RTS timing are for a serial port; on RTU over TCP the device server drives its own RS-485 side"},
        {"sim?stations=1", "unknown option 'stations' (the simulator takes stations, faults, seed"},
    };
    for (const auto& c : cases) {
        LineDescription d;
        std::string error;
        EXPECT_FALSE(ParseLineString(c.text, d, {}, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// Options the description does not hold go to the caller's hook, after the
// shared ones; what it refuses is refused with the line named.
TEST(LineString, TheCallersOptionsGoToItsHook) {
    std::string seen;
    auto extra = [&seen](const LineDescription& d, const std::string& key, const std::string& value, bool,
                         std::string& why) {
        if (d.kind != LineKind::sim || key != "seed") return OptionTaken::unknown;
        if (value == "bad") {
            why = "seed: no";
            return OptionTaken::refused;
        }
        seen = value;
        return OptionTaken::taken;
    };
    LineDescription d;
    std::string error;
    EXPECT_TRUE(ParseLineString("sim?seed=7&baud=115200", d, extra, error)) << error;
    EXPECT_EQ(seen, "7");
    EXPECT_EQ(d.settings.baud, 115200u);
    EXPECT_FALSE(ParseLineString("sim?seed=bad", d, extra, error));
    EXPECT_EQ(error, "line 'sim?seed=bad': seed: no");
    EXPECT_FALSE(ParseLineString("serial:/dev/x?seed=7", d, extra, error));
    EXPECT_NE(error.find("unknown option 'seed' (a serial line takes"), std::string::npos) << error;
}

// Two descriptions are the same line only when every field is: each one
// changed alone makes another line.
// The one text both check-config's plan and serve's start print for a line:
// every setting that changes what goes on the wire is in it.
TEST(LineDescription, DescribedAsPeopleReadIt) {
    const struct {
        const char* line;
        std::vector<unsigned> stations;
        bool speeddefault;
        const char* text;
    } cases[] = {
        {"serial:/dev/ttyUSB0?baud=38400&parity=E&stop=2", {}, false, "serial /dev/ttyUSB0 38400 E 2"},
        {"serial:COM3", {}, true, "serial COM3 19200 N 1 (default)"},
        {"serial:/dev/ttyS1?rs485&rts-before=100&rts-after=250&echo", {}, false,
         "serial /dev/ttyS1 19200 N 1, RS-485 mode, RTS 100 us before, 250 us after, echo read back"},
        {"serial:/dev/ttyS1?rts-toggle&rts-after=5", {}, false, "serial /dev/ttyS1 19200 N 1, RTS toggled, RTS 0 us before, 5 us after"},
        {"rtu-tcp:10.0.0.7:4001", {}, false, "RTU over TCP to 10.0.0.7:4001"},
        {"rtu-tcp:10.0.0.7:4001?echo", {}, false, "RTU over TCP to 10.0.0.7:4001, echo read back"},
        {"modbus-tcp:[::1]:502", {}, false, "Modbus TCP to [::1]:502"},
        {"sim", {1}, false, "the simulated controller, station 1"},
        {"sim?echo", {1, 2}, false, "the simulated controller, stations 1,2, echo read back"},
    };
    for (const auto& c : cases) {
        LineDescription d;
        std::string error;
        ASSERT_TRUE(ParseLineString(c.line, d, {}, error)) << c.line << ": " << error;
        EXPECT_EQ(plchost::Describe(d, c.stations, c.speeddefault), c.text) << c.line;
    }
    EXPECT_EQ(plchost::Describe(LineDescription{}), "no line");
}

TEST(LineDescription, SameLineOnlyWhenEveryFieldIs) {
    LineDescription base;
    std::string error;
    ASSERT_TRUE(ParseLineString("serial:/dev/ttyUSB0?baud=9600&parity=E&rts-before=5&rts-after=6", base, {}, error))
        << error;
    LineDescription same = base;
    EXPECT_TRUE(base == same);
    void (*const changes[])(LineDescription&) = {
        [](LineDescription& d) { d.kind = LineKind::rtutcp; },
        [](LineDescription& d) { d.address = "/dev/ttyUSB1"; },
        [](LineDescription& d) { d.settings.baud = 19200; },
        [](LineDescription& d) { d.settings.parity = 'O'; },
        [](LineDescription& d) { d.settings.stop = 2; },
        [](LineDescription& d) { d.serial.rs485 = true; },
        [](LineDescription& d) { d.serial.rtsDelayBeforeUs = 7; },
        [](LineDescription& d) { d.serial.rtsDelayAfterUs = 7; },
        [](LineDescription& d) { d.serial.rtsToggle = true; },
        [](LineDescription& d) { d.serial.echo = true; },
    };
    for (std::size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        LineDescription other = base;
        changes[i](other);
        EXPECT_TRUE(base != other) << "change " << i;
    }
}

// What no front may open: a description nobody filled in (never the
// simulator by default), the simulator without its owner's transport, and
// echo on Modbus TCP however the description was built. Each is refused
// before anything is opened, so the address needs no listener.
TEST(OpenDescribed, RefusesWhatNoLineCanBe) {
    LineDescription modbus;
    modbus.kind = LineKind::modbustcp;
    modbus.address = "127.0.0.1:1";
    modbus.serial.echo = true;
    LineDescription sim;
    sim.kind = LineKind::sim;
    // Direction control built by hand, past the fronts' checks.
    LineDescription rtu = modbus;
    rtu.kind = LineKind::rtutcp;
    rtu.serial = {};
    rtu.serial.rtsDelayAfterUs = 5;
    const struct {
        LineDescription d;
        const char* error;
    } cases[] = {
        {LineDescription{}, "no line given"},
        {sim, "opened by its owner"},
        {modbus, "echo is for RTU lines; Modbus TCP has no local echo"},
        {rtu, "RS-485 mode and RTS timing are for a serial port; on RTU over TCP"},
    };
    for (const auto& c : cases) {
        std::string notes;
        std::unique_ptr<plchost::Transport> t;
        const plchost::Error e = plchost::OpenDescribed(c.d, t, notes);
        EXPECT_EQ(e.kind, plchost::Kind::refused) << c.error;
        EXPECT_FALSE(t) << c.error;
        EXPECT_NE(e.text.find(c.error), std::string::npos) << e.text;
    }
    // The simulator's transport, once its owner hands it in; one it could
    // not build fails the open rather than passing for a line.
    bool opened = false;
    std::string notes;
    std::unique_ptr<plchost::Transport> t;
    const plchost::Error e = plchost::OpenDescribed(sim, t, notes, nullptr, [&opened] {
        opened = true;
        return std::unique_ptr<plchost::Transport>();
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(e.kind, plchost::Kind::io) << e.text;
}

}  // namespace
