// What a line's speed and framing may be, checked in one place: the config
// file, the tool's options and the C interface's line string each read their
// own syntax, and hand the values here, so that the same value is refused by
// all three with the same reason, and the transports set only a rate that
// passed. Each caller puts its own position in front of the reason (the
// file's line and column, the option's name, the part of the line string).
#ifndef PLCRTU_HOST_LINE_DESCRIPTION_H
#define PLCRTU_HOST_LINE_DESCRIPTION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/line/stop.h"
#include "host/line/transport.h"

namespace plchost {

// The rates the serial transports can set on both targets: each has a
// termios speed constant on Linux, and a Windows port takes the number.
constexpr unsigned BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr std::size_t BAUD_RATE_COUNT = sizeof BAUD_RATES / sizeof BAUD_RATES[0];

// Stop bits a character may have, and the longest RTS delay around a send,
// in microseconds: limits the callers give their own number readers.
constexpr unsigned STOP_BITS_MIN = 1, STOP_BITS_MAX = 2;
constexpr unsigned RTS_DELAY_MAX_US = 1000000;

// "1200 2400 ... 921600", for a message.
std::string BaudList();

// Each check is true for a value a line may have; false with why (no
// position, no value: "expected one of 1200 2400 ...") otherwise.
bool CheckBaud(unsigned long long baud, std::string& why);
bool CheckParity(const std::string& parity, std::string& why);

// None until a front names the line: a description nobody filled in is
// never taken for the simulator, whose zeros would pass for a controller's.
enum class LineKind { none, sim, serial, rtutcp, modbustcp };

// A line: which kind, where, its speed and framing, and the serial port's
// settings. The config file's [[line]], the tool's line options and the C
// interface's line string each build one of these.
struct LineDescription {
    LineKind kind = LineKind::none;
    std::string address;  // the device, or host:port
    LineSettings settings;
    SerialOptions serial;
};

// Two descriptions of the same line: every field alike, so that one opened
// from either is the same transport (a reload keeps such a line open).
bool operator==(const LineDescription& a, const LineDescription& b);
inline bool operator!=(const LineDescription& a, const LineDescription& b) { return !(a == b); }

// The line as people read it, the same in check-config's plan and serve's
// start: "serial /dev/ttyUSB0 9600 E 1, RS-485 mode, echo read back",
// "RTU over TCP to 10.0.0.7:4001", "Modbus TCP to 10.0.0.5:502", "the
// simulated controller, stations 1,2". The simulator's stations are not part
// of a description, so its caller hands them in; speeddefault says the speed
// and framing were left to their defaults, which the text then marks.
std::string Describe(const LineDescription& d, const std::vector<unsigned>& simstations = {},
                     bool speeddefault = false);

// Whether the adapter's echo may be read back on a line of this kind. It
// may on every RTU line, over TCP too: a serial device server on two-wire
// RS-485 hears its own transmission as a local adapter does. Modbus TCP
// frames its messages with MBAP and has no request on the wire to hear
// back, so echo there is refused (why says so; the caller names the input).
bool CheckEcho(LineKind kind, std::string& why);

// Whether RS-485 mode and RTS timing (rs485, RTS delays, RTS toggled) may be
// set on a line of this kind: only on a serial port. A device server drives
// its own RS-485 side, so over RTU over TCP they would set nothing, and a
// Modbus TCP line or the simulator has no port at all. False with why; the
// caller names the input.
bool CheckDirection(LineKind kind, std::string& why);

// The line in one string: "sim?stations=1,2",
// "serial:/dev/ttyUSB0?baud=9600&parity=E", "rtu-tcp:127.0.0.1:5020",
// "modbus-tcp:10.0.0.5:502". The options after '?' that a description does
// not hold (the simulator's stations, faults and seed) go to extra, which
// returns taken, refused (with why) or unknown; extra may be empty. False
// with a message naming the text and the part of it that is wrong.
enum class OptionTaken { taken, refused, unknown };
using ExtraOption =
    std::function<OptionTaken(const LineDescription& so_far, const std::string& key, const std::string& value,
                              bool hasvalue, std::string& why)>;
bool ParseLineString(const std::string& text, LineDescription& d, const ExtraOption& extra, std::string& error);

// The transport of a line into out, the echo read back where the
// description asks for it; stop (may be null) is the line's own. The
// simulator's transport is built by whoever holds its controller, and handed
// in as simulator; a sim description without one is refused, as are none
// and echo on Modbus TCP. Fails as the line's opener does (OpenSerial,
// OpenTcp, OpenModbusTcp).
using SimulatorOpener = std::function<std::unique_ptr<Transport>()>;
Error OpenDescribed(const LineDescription& d, std::unique_ptr<Transport>& out, std::string& notes,
                    const StopSignal* stop = nullptr, const SimulatorOpener& simulator = {});

}  // namespace plchost

#endif
