// The shared options: their definitions, and Resolve, which checks them in
// steps (stations, line settings, the line, the simulator, the port) into
// one line description, so that each error names the option as typed and
// what it takes.
#include "options.h"

#include <tuple>

#include "host/line/line_description.h"
#include "host/modbus.h"
#include "parse_values.h"
#include "report.h"

namespace plctool {

void AddCommonOptions(CLI::App& app, OptionText& t) {
    app.add_option("--station", t.station, "Modbus station, 1 to 247 (default 1)")->option_text("N");
    app.add_flag("--sim", t.sim, "the simulated controller in this process (only when asked for)");
    app.add_option("--serial", t.serial, "a serial line: /dev/ttyUSB0, COM3")->option_text("DEVICE");
    app.add_option("--baud", t.baud, "line speed (default 19200)")->option_text("N");
    app.add_option("--parity", t.parity, "N, E or O (default N)")->option_text("N|E|O");
    app.add_option("--stop", t.stop, "stop bits, 1 or 2 (default 1)")->option_text("1|2");
    app.add_option("--tcp", t.tcp, "RTU frames over TCP (a serial device server)")->option_text("HOST:PORT");
    app.add_option("--modbus-tcp", t.modbustcp, "Modbus TCP (MBAP) to a server or gateway, --station as the unit id")
        ->option_text("HOST:PORT");
    app.add_option("--timeout", t.timeout, "reply timeout (default: from the baud rate and the reply length)")
        ->option_text("MS");
    app.add_option("--retries", t.retries, "tries per frame (default 3)")->option_text("N");
    app.add_flag("--json", t.json, "JSON output");
    app.add_flag("--trace", t.trace, "print every frame sent (->) and received (<-) with a timestamp, on stderr");
    app.add_option("--driver", t.driver, "the driver library (default: the one beside this program)")
        ->option_text("PATH");
    app.add_option("--fault", t.fault,
                   "simulator faults: drop=P,corrupt=P,truncate=P,delay=P,station=P,exception=P,delayms=MS,excode=N,echo=P")
        ->option_text("LIST");
    app.add_option("--stations", t.simstations, "the simulator's stations, each with its own memory, e.g. 1,2,7")
        ->option_text("LIST");
    app.add_option("--seed", t.seed, "seed of the simulator's faults (default 1)")->option_text("N");
    app.add_option("--from", t.from, "values of a block-write from a file")->option_text("FILE");
    app.add_option("--trace-file", t.tracefile, "write every frame sent and received to FILE as JSON lines")
        ->option_text("FILE");
    app.add_flag("--rs485", t.rs485, "the port's RS-485 mode (Linux TIOCSRS485, Windows RTS toggle)");
    app.add_option("--rts-delay-before", t.rtsbefore, "RTS raised this long before sending")->option_text("US");
    app.add_option("--rts-delay-after", t.rtsafter, "RTS held this long after sending")->option_text("US");
    app.add_flag("--rts-toggle", t.rtstoggle, "raise RTS to send, drop it when the output has drained");
    app.add_flag("--echo", t.echo,
                 "the adapter hears its own transmission: read each request back first, on a serial or --tcp line "
                 "(the simulator: echo it)");
    app.add_option("--config", t.config, "the plant's configuration file (TOML); the command line overrides it")
        ->option_text("FILE");
    app.add_option("--line", t.linename, "the line of the configuration file to use")->option_text("NAME");
    app.add_option("--replay", t.replay, "the simulator answers from a trace file written by --trace-file")
        ->option_text("FILE");
}

namespace {

unsigned Baud(const std::string& value) {
    unsigned long long v = 0;
    std::string why;
    if (!ParseNumber(value, 1, 0xFFFFFFFFu, v)) CheckBaud(0, why);
    else if (CheckBaud(v, why)) return static_cast<unsigned>(v);
    throw UsageError{"bad value '" + Shown(value) + "' for --baud: " + why};
}

// --station: one station, or a list (read and poll) whose first is the one
// the single-station commands use.
void ResolveStations(const OptionText& t, CommonOptions& o) {
    if (!t.station.empty() && t.station.find_first_of(",-") != std::string::npos) {
        o.stations = ParseStationList(t.station);
        o.station = o.stations[0];
    } else if (!t.station.empty()) {
        unsigned long long v;
        if (!ParseNumber(t.station, 0, 0xFFFFFFFFu, v))
            throw UsageError{"bad value '" + Shown(t.station) + "' for --station: expected 1 to 247"};
        if (v < modbus::STATION_MIN || v > modbus::STATION_MAX)
            throw UsageError{"bad station " + std::to_string(v) + ": a controller answers as station 1 to 247"};
        o.station = static_cast<unsigned>(v);
    }
    if (o.stations.empty()) o.stations = {o.station};
}

// The character format and the pace of a try: --baud, --stop, --parity,
// --timeout and --retries, each over the file's value.
void ResolveLineSettings(const OptionText& t, const plcconfig::Line* file, CommonOptions& o) {
    o.linegiven = !t.baud.empty() || !t.parity.empty() || !t.stop.empty() || (file && file->settingsgiven);
    LineSettings& s = o.line.settings;
    if (!t.baud.empty()) s.baud = Baud(t.baud);
    if (!t.stop.empty()) s.stop = OptionNumber("--stop", t.stop, STOP_BITS_MIN, STOP_BITS_MAX);
    if (!t.timeout.empty()) o.timeoutms = OptionNumber("--timeout", t.timeout, 1, 600000);
    if (!t.retries.empty()) o.tries = OptionNumber("--retries", t.retries, 1, 100);
    o.triesgiven = !t.retries.empty();
    if (!t.parity.empty()) {
        std::string why;
        if (!CheckParity(t.parity, why)) throw UsageError{"bad value '" + Shown(t.parity) + "' for --parity: " + why};
        s.parity = t.parity[0];
    }
}

// Which line the frames go to: at most one of --sim, --serial, --tcp and
// --modbus-tcp, the addresses of the last two checked as HOST:PORT. One
// given replaces the file's transport whole.
void ResolveLink(const OptionText& t, CommonOptions& o) {
    const int links = (t.sim ? 1 : 0) + (t.serial.empty() ? 0 : 1) + (t.tcp.empty() ? 0 : 1) +
                      (t.modbustcp.empty() ? 0 : 1);
    if (links > 1)
        throw UsageError{"choose one line: --sim, --serial DEVICE, --tcp HOST:PORT or --modbus-tcp HOST:PORT"};
    if (t.sim) o.line.kind = LineKind::sim, o.line.address.clear();
    if (!t.serial.empty()) o.line.kind = LineKind::serial, o.line.address = t.serial;
    for (const auto& [name, text, kind] : {std::tuple<const char*, const std::string&, LineKind>{"--tcp", t.tcp, LineKind::rtutcp},
                                           {"--modbus-tcp", t.modbustcp, LineKind::modbustcp}}) {
        if (text.empty()) continue;
        std::string host, why;
        unsigned port = 0;
        if (!SplitHostPort(text, host, port, why))
            throw UsageError{"bad value '" + Shown(text) + "' for " + name +
                             ": expected HOST:PORT with a port from 0 to 65535, e.g. 127.0.0.1:5020 or "
                             "[::1]:5020"};
        o.line.kind = kind, o.line.address = text;
    }
}

// The simulated controller: its faults and their seed, its stations (by
// default the one --station names) and the trace file it answers from.
void ResolveSimulator(const OptionText& t, CommonOptions& o) {
    if (!t.seed.empty()) o.seed = OptionNumber("--seed", t.seed, 0, 0xFFFFFFFFu);
    std::string error;
    if (!t.fault.empty() && !plcsim::ParseFaults(t.fault, o.faults, error)) throw UsageError{"--fault: " + error};
    if (!t.simstations.empty() && !plcsim::ParseStations(t.simstations, o.simstations, error))
        throw UsageError{"--stations: " + error};
    if (o.simstations.empty()) o.simstations.push_back(static_cast<std::uint8_t>(o.station));
    o.replay = t.replay;
}

// The port in the field: RS-485 mode, RTS around a send, the adapter's
// echo, each flag on if the command line or the file sets it. Direction
// control given on the command line is refused off a serial port, and echo
// on a Modbus TCP line, naming the option or the file's key.
void ResolvePort(const OptionText& t, const plcconfig::Line* file, CommonOptions& o) {
    SerialOptions& port = o.line.serial;
    port.rs485 = port.rs485 || t.rs485;
    port.rtsToggle = port.rtsToggle || t.rtstoggle;
    port.echo = port.echo || t.echo;
    if (!t.rtsbefore.empty()) port.rtsDelayBeforeUs = OptionNumber("--rts-delay-before", t.rtsbefore, 0, RTS_DELAY_MAX_US);
    if (!t.rtsafter.empty()) port.rtsDelayAfterUs = OptionNumber("--rts-delay-after", t.rtsafter, 0, RTS_DELAY_MAX_US);
    std::string why;
    // No line at all has its own message, given when the line is opened.
    if (o.line.kind != LineKind::none && !CheckDirection(o.line.kind, why)) {
        for (const auto& [name, given] : {std::pair<const char*, bool>{"--rs485", t.rs485},
                                          {"--rts-toggle", t.rtstoggle},
                                          {"--rts-delay-before", !t.rtsbefore.empty()},
                                          {"--rts-delay-after", !t.rtsafter.empty()}})
            if (given) throw UsageError{std::string(name) + ": " + why};
        // The file's serial line under a transport the command line replaced
        // (the example configuration tried with --sim): its port's settings
        // belong to a port not in use this time, so they are left out.
        port.rs485 = port.rtsToggle = false;
        port.rtsDelayBeforeUs = port.rtsDelayAfterUs = 0;
    }
    if (!port.echo || CheckEcho(o.line.kind, why)) return;
    if (t.echo) throw UsageError{"--echo with --modbus-tcp: " + why};
    // The file's echo under a transport the command line replaced.
    throw UsageError{(file ? file->echoat.Text() : std::string("echo")) + ": " + why + " (the line is --modbus-tcp " +
                     Shown(o.line.address) + " here)"};
}

}  // namespace

CommonOptions Resolve(const OptionText& t, const plcconfig::Line* file) {
    CommonOptions o;
    if (file) o.line = file->line;
    ResolveStations(t, o);
    ResolveLineSettings(t, file, o);
    ResolveLink(t, o);
    ResolveSimulator(t, o);
    ResolvePort(t, file, o);
    // What needs no check here: the files are opened, and the driver loaded,
    // by the command that uses them, which names them if they fail.
    o.json = t.json;
    o.trace = t.trace;
    o.driver = t.driver;
    o.from = t.from;
    o.tracefile = t.tracefile;
    return o;
}

const char* const CHOOSE_LINE =
    "--serial DEVICE, --tcp HOST:PORT, --modbus-tcp HOST:PORT, --sim (the simulated controller) or --config FILE";

void NeedLine(const CommonOptions& o, const std::string& command) {
    if (o.line.kind == LineKind::none) throw UsageError{command + ": no line given: choose " + CHOOSE_LINE};
}

void OneStation(const CommonOptions& o, const std::string& command) {
    if (o.stations.size() > 1)
        throw UsageError{command + ": one station only; a station list is for read and poll"};
}

}  // namespace plctool
