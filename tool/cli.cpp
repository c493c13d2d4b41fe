/*
 * Turns the command line's option texts into checked settings and builds from them what a command
 * needs to talk to a controller. The texts gathered by AddCommonOptions go through Resolve, which
 * gives the CommonOptions that the later functions read. OpenLine then fills a Line with driver,
 * controller, transport, trace and session, and BuildPlan asks the driver for the frames of one
 * Step. Bad input from the user is thrown as UsageError, while a library, port or trace file that
 * won't open is reported by a false or null return and an error text. The rest parses register
 * values and formats steps for text and JSON output.
 */
#include "cli.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <set>
#include <tuple>

#include "host/data/bits.h"
#include "host/line/echo.h"
#include "host/line/modbus_tcp.h"
#include "host/line/usb_latency.h"
#include "host/modbus.h"
#include "host/data/textfile.h"
#include "host/field/tracefile.h"
#include "report.h"
#include "sim/replay.h"
#include "sim/simserve.h"
#include "typed.h"

namespace plctool {

// A command line joined by 'then' has several segments. An action may be set only from the first
// one, and with further segments only if it takes steps. Both checks come before the assignment,
// so a refused action leaves the earlier one in place.
void ToolContext::SetAction(const std::string& name, std::function<int(ToolContext&)> run, bool takessteps) {
    if (segment > 0) throw UsageError{name + " after 'then': " + name + " cannot be chained"};
    if (segments > 1 && !takessteps) throw UsageError{name + " cannot be followed by 'then'"};
    action = std::move(run);
}

// Values are stored as the user typed them and checked later in Resolve, where an empty text means
// the option was not given. The defaults named in the help texts are not set here, so a changed
// default has to be changed in both places.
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
                 "the adapter hears its own transmission: read each request back first (the simulator: echo it)");
    app.add_option("--config", t.config, "the plant's configuration file (TOML); the command line overrides it")
        ->option_text("FILE");
    app.add_option("--line", t.linename, "the line of the configuration file to use")->option_text("NAME");
    app.add_option("--replay", t.replay, "the simulator answers from a trace file written by --trace-file")
        ->option_text("FILE");
}

// Takes plain decimal digits only: a sign, a leading space or an empty text fails on the first
// character, and "12x" fails because parsing stops before the end. A number too large for the type
// fails through r.ec. The range is tested after out is written, so out means something only when
// the result is true.
bool ParseNumber(const std::string& text, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out, 10);
    return r.ec == std::errc() && r.ptr == end && out >= lo && out <= hi;
}

namespace {

// Callers keep hi within 32 bits, which is what makes the narrowing cast at the end lossless.
unsigned OptionNumber(const char* name, const std::string& value, unsigned long long lo, unsigned long long hi) {
    unsigned long long v;
    if (!ParseNumber(value, lo, hi, v))
        throw UsageError{"bad value '" + Shown(value) + "' for " + name + ": expected " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    return static_cast<unsigned>(v);
}

}  // namespace

// The rates the serial transports can set on both targets.
const unsigned BAUDS[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// The list of rates grows while the loop searches, so it is complete exactly when nothing matched
// and the message needs it. For "9600" the fourth pass returns; for "9601" or "fast" the loop runs
// out and throws.
unsigned Baud(const std::string& value) {
    unsigned long long v = 0;
    const bool number = ParseNumber(value, 1, 0xFFFFFFFFu, v);
    std::string list;
    for (unsigned b : BAUDS) {
        if (number && b == v) return b;
        list += (list.empty() ? "" : " ") + std::to_string(b);
    }
    throw UsageError{"bad value '" + Shown(value) + "' for --baud: expected one of " + list};
}

// Checks run in a fixed order and the first bad option throws, so the user sees one message at a
// time. No port or file is opened here.
CommonOptions Resolve(const OptionText& t) {
    CommonOptions o;
    // A comma or dash marks a list or a range. A negative number such as "-5" also takes this way
    // and is judged by ParseStationList.
    if (!t.station.empty() && t.station.find_first_of(",-") != std::string::npos) {
        o.stations = ParseStationList(t.station);
        // Code that handles one station uses the first of the list, so the list must hold at least
        // one entry here.
        o.station = o.stations[0];
    } else if (!t.station.empty()) {
        unsigned long long v;
        // The range is wide on purpose: "abc" gets the message about a bad value, while 300 passes
        // here and gets the one about station numbers below.
        if (!ParseNumber(t.station, 0, 0xFFFFFFFFu, v))
            throw UsageError{"bad value '" + Shown(t.station) + "' for --station: expected 1 to 247"};
        if (v < modbus::STATION_MIN || v > modbus::STATION_MAX)
            throw UsageError{"bad station " + std::to_string(v) + ": a controller answers as station 1 to 247"};
        o.station = static_cast<unsigned>(v);
    }
    // From here on stations has at least one entry, and its first equals o.station, so callers can
    // loop over it without a special case.
    if (o.stations.empty()) o.stations = {o.station};
    // Remembers that the user set a line parameter, since o.line alone can't tell a default from
    // the same value typed out. triesgiven below does this for --retries.
    o.linegiven = !t.baud.empty() || !t.parity.empty() || !t.stop.empty();
    if (!t.baud.empty()) o.line.baud = Baud(t.baud);
    if (!t.stop.empty()) o.line.stop = OptionNumber("--stop", t.stop, 1, 2);
    if (!t.timeout.empty()) o.timeoutms = OptionNumber("--timeout", t.timeout, 1, 600000);
    if (!t.retries.empty()) o.tries = OptionNumber("--retries", t.retries, 1, 100);
    o.triesgiven = !t.retries.empty();
    if (!t.seed.empty()) o.seed = OptionNumber("--seed", t.seed, 0, 0xFFFFFFFFu);
    if (!t.parity.empty()) {
        // The whole text is compared, so "EVEN" is refused and the first character taken below is
        // the entire value.
        if (t.parity != "N" && t.parity != "E" && t.parity != "O")
            throw UsageError{"bad value '" + Shown(t.parity) + "' for --parity: expected N, E or O"};
        o.line.parity = t.parity[0];
    }
    // Counts the links asked for. Two or more are refused, but none is accepted here, and NeedLine
    // or OpenTransport reports it when a line is really needed.
    const int links = (t.sim ? 1 : 0) + (t.serial.empty() ? 0 : 1) + (t.tcp.empty() ? 0 : 1) +
                      (t.modbustcp.empty() ? 0 : 1);
    if (links > 1)
        throw UsageError{"choose one line: --sim, --serial DEVICE, --tcp HOST:PORT or --modbus-tcp HOST:PORT"};
    if (t.sim) o.link = LinkKind::sim;
    if (!t.serial.empty()) o.link = LinkKind::serial, o.device = t.serial;
    // At most one of the two texts is set after the count above, so the loop assigns the link at
    // most once. The tuples refer to the strings in t and don't copy them.
    for (const auto& [name, text, kind] : {std::tuple<const char*, const std::string&, LinkKind>{"--tcp", t.tcp, LinkKind::tcp},
                                           {"--modbus-tcp", t.modbustcp, LinkKind::modbustcp}}) {
        if (text.empty()) continue;
        std::string host, why;
        unsigned port = 0;
        // The split serves only as a check: host and port are dropped, and the address is kept as
        // one text for OpenTransport to pass on.
        if (!SplitHostPort(text, host, port, why))
            throw UsageError{"bad value '" + Shown(text) + "' for " + name +
                             ": expected HOST:PORT with a port from 0 to 65535, e.g. 127.0.0.1:5020 or "
                             "[::1]:5020"};
        o.link = kind, o.tcpaddr = text;
    }
    o.json = t.json;
    o.trace = t.trace;
    o.driver = t.driver;
    std::string error;
    if (!t.fault.empty() && !plcsim::ParseFaults(t.fault, o.faults, error)) throw UsageError{"--fault: " + error};
    if (!t.simstations.empty() && !plcsim::ParseStations(t.simstations, o.simstations, error))
        throw UsageError{"--stations: " + error};
    // Without --stations the simulator answers as the station being addressed, so --station 7
    // --sim works with no further option. The cast loses nothing for a single station, which was
    // held to 1 to 247 above.
    if (o.simstations.empty()) o.simstations.push_back(static_cast<std::uint8_t>(o.station));
    o.from = t.from;
    o.serial.rs485 = t.rs485;
    o.serial.rtsToggle = t.rtstoggle;
    o.serial.echo = t.echo;
    // Both RTS delays are in microseconds, up to one second.
    if (!t.rtsbefore.empty()) o.serial.rtsDelayBeforeUs = OptionNumber("--rts-delay-before", t.rtsbefore, 0, 1000000);
    if (!t.rtsafter.empty()) o.serial.rtsDelayAfterUs = OptionNumber("--rts-delay-after", t.rtsafter, 0, 1000000);
    o.tracefile = t.tracefile;
    o.replay = t.replay;
    return o;
}

const char* const CHOOSE_LINE =
    "--serial DEVICE, --tcp HOST:PORT, --modbus-tcp HOST:PORT, --sim (the simulated controller) or --config FILE";

// Resolve lets a command line without a link through, so a command that talks to a controller
// calls this to stop with a message that starts with its own name.
void NeedLine(const CommonOptions& o, const std::string& command) {
    if (o.link == LinkKind::none) throw UsageError{command + ": no line given: choose " + CHOOSE_LINE};
}

// Without this check a command that uses only o.station would silently act on the first station of
// a list.
void OneStation(const CommonOptions& o, const std::string& command) {
    if (o.stations.size() > 1)
        throw UsageError{command + ": one station only; a station list is for read and poll"};
}

// OpenLine calls this for every kind of link, so an unreadable --replay file is an error on a
// serial line too. It is thrown, unlike the failures OpenLine returns as false.
std::unique_ptr<plcsim::Controller> MakeController(const CommonOptions& o) {
    auto c = std::make_unique<plcsim::Controller>(static_cast<std::uint8_t>(o.station));
    if (!o.simstations.empty()) c->SetStations(o.simstations);
    // Echo faults are tested apart from Any(), so that echo=P given alone still reaches the
    // controller along with the seed.
    if (o.faults.Any() || o.faults.echo > 0) c->SetFaults(o.faults, o.seed);
    c->SetEcho(o.serial.echo);
    if (!o.replay.empty()) {
        std::vector<TraceRecord> records;
        std::string error;
        if (!ReadTraceFile(o.replay, records, error)) throw UsageError{"--replay: " + error};
        // The replay lives as long as the controller that answers from it.
        auto replay = std::make_shared<plcsim::Replay>(records);
        c->SetResponder([replay](const std::uint8_t* frame, std::size_t n, plcsim::Reply& r) {
            return replay->Answer(frame, n, r);
        });
    }
    return c;
}

// Describes what ParseWord accepts, so the two must change together.
const char* const WORD_HELP = "expected 0 to 65535, -32768 to -1, or 0x0000 to 0xFFFF";

// Negative values become their two's complement word: "-1" gives 65536 - 1 = 65535 (0xFFFF) and
// "-32768" gives 0x8000. "-0" is refused, as the digits after the minus must be at least 1. On
// failure out is left alone.
bool ParseWord(const std::string& s, std::uint16_t& out) {
    unsigned long long v;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // Six characters are "0x" and four digits, so h can't exceed 0xFFFF and the cast below
        // keeps every bit. A bare "0x" never gets here: it is parsed as decimal and fails at the
        // x.
        if (s.size() > 6) return false;
        const char* end = s.data() + s.size();
        unsigned h = 0;
        const auto r = std::from_chars(s.data() + 2, end, h, 16);
        if (r.ec != std::errc() || r.ptr != end || s[2] == '-' || s[2] == '+') return false;
        out = static_cast<std::uint16_t>(h);
        return true;
    }
    if (!s.empty() && s[0] == '-') {
        if (!ParseNumber(s.substr(1), 1, 32768, v)) return false;
        out = static_cast<std::uint16_t>(65536 - v);
        return true;
    }
    if (!ParseNumber(s, 0, 65535, v)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Values may be split over lines in any way, with everything from a # to the line's end ignored. A
// file without values gives an empty vector, not an error. Any bad value throws, so no partial
// list is returned.
std::vector<std::uint16_t> ReadValuesFile(const std::string& path, std::size_t most) {
    // Up to 3200 values with comments fit this many times over, all on one
    // line if need be.
    TextFile in("--from file", TextLimits{1u << 20, 64u << 10});
    std::string error, line;
    if (!in.Open(path, error)) throw UsageError{error};
    std::vector<std::uint16_t> words;
    while (in.Next(line, error)) {
        // A byte order mark, as some editors save UTF-8, is not a value.
        if (in.Line() == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        line = line.substr(0, line.find('#'));
        for (std::size_t at = 0; at < line.size();) {
            // The carriage return counts as a separator, so files with Windows line ends read the
            // same.
            const std::size_t from = line.find_first_not_of(" ,;\t\r", at);
            if (from == std::string::npos) break;
            // The last value on a line has no separator after it; find_first_of then gives npos,
            // which min turns into the line's length.
            const std::size_t to = std::min(line.find_first_of(" ,;\t\r", from), line.size());
            const std::string tok = line.substr(from, to - from);
            at = to;
            std::uint16_t w;
            if (!ParseWord(tok, w)) throw UsageError{in.Where() + "bad value '" + Shown(tok, 20) + "': " + WORD_HELP};
            // Tested before the push, so exactly most values are accepted and the next one throws
            // with its place in the file.
            if (words.size() == most)
                throw UsageError{in.Where() + "more than " + std::to_string(most) +
                                 " values; block-write takes up to " + std::to_string(most) + " words"};
            words.push_back(w);
        }
    }
    // Next returns false at the end of the file and on a failure alike; only the error text tells
    // them apart.
    if (!error.empty()) throw UsageError{error};
    return words;
}

std::string ElementName(const Step& s, long offset) {
    return std::string(1, s.area.letter) + std::to_string(s.element + offset);
}

// Both ends are inclusive, hence n - 1: with letter D, element 100 and n = 3 the result is
// "D100..D102". For n of 0 or 1 it is the single name.
std::string RangeName(const Step& s, unsigned n) {
    return n > 1 ? ElementName(s, 0) + ".." + ElementName(s, static_cast<long>(n) - 1) : ElementName(s, 0);
}

// Holds only what describes the request. The station is passed in because a Step is not tied to
// one, and a list runs the same step for several.
Json StepJson(const Step& s, unsigned station) {
    Json j;
    j["command"] = OperationName(s.op);
    j["station"] = station;
    j["area"] = std::string(1, s.area.letter);
    j["kind"] = s.area.kind == AreaKind::word ? "word" : "bit";
    j["start"] = s.element;
    return j;
}

// Each operation reads its own fields of the Step: counts for reads, words for writes, on for a
// single bit. The switch has no default, and the empty plan after it covers a value outside the
// enumeration.
Plan BuildPlan(Driver& d, const Step& s, std::uint8_t station) {
    switch (s.op) {
    case Operation::read: {
        // Bits in the groups of 16 that hold them.
        const unsigned count = s.area.kind == AreaKind::bit ? BitGroups(s.count) : s.count;
        return d.Read(s.area.letter, station, s.element, static_cast<std::uint16_t>(count));
    }
    case Operation::write: return d.Write(s.area.letter, station, s.element, s.words);
    case Operation::setbit: return d.SetBit(s.area.letter, station, s.element, s.on);
    case Operation::blockread: return d.BlockRead(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count));
    case Operation::blockwrite: return d.BlockWrite(s.area.letter, station, s.element, s.words);
    }
    return {};
}

bool LoadDriver(const CommonOptions& o, Driver& driver, std::string& error) {
    return driver.Load(o.driver.empty() ? Driver::DefaultPath() : o.driver, error);
}

// Prints each distinct line once in the life of this object, so a port opened again doesn't repeat
// its notes. "a\n\nb\na" prints a and b: the empty piece is skipped and the second a is already in
// said_.
void PortNotes::Say(const std::string& lines) {
    for (std::size_t at = 0, nl; at < lines.size(); at = nl + 1) {
        nl = std::min(lines.find('\n', at), lines.size());
        const std::string note = lines.substr(at, nl - at);
        if (note.empty() || !said_.insert(note).second) continue;
        // Flushes pending output first, so that notes appear in the right order when stdout and
        // stderr go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "plcrtu: note: %s\n", note.c_str());
    }
}

// Returns null with error filled in when the line can't be opened.
std::unique_ptr<Transport> OpenTransport(const CommonOptions& o, const LineSettings& line, plcsim::Controller& sim,
                                         PortNotes& said, std::string& error) {
    switch (o.link) {
    case LinkKind::none:
        error = std::string("no line given: choose ") + CHOOSE_LINE;
        return nullptr;
    // MakeController sets the controller's echo from the same flag. The two must agree: an echo
    // that WithEcho doesn't take off would be read as the start of the reply.
    case LinkKind::sim:
        // In process the simulator's echo stands for the adapter's.
        return o.serial.echo ? WithEcho(plcsim::OpenSim(sim), line) : plcsim::OpenSim(sim);
    case LinkKind::tcp: return OpenTcp(o.tcpaddr, error);
    case LinkKind::modbustcp: return OpenModbusTcp(o.tcpaddr, error);
    case LinkKind::serial: break;
    }
    std::string notes;
    std::unique_ptr<Transport> t = OpenSerial(o.device, line, o.serial, notes, error);
    // Said before the result is looked at, so the port's notes reach the user even when opening
    // failed.
    said.Say(notes);
    return t;
}

void SayLatency(const CommonOptions& o, PortNotes& notes) {
    if (o.link != LinkKind::serial) return;
    notes.Say(LatencyAdvice(o.device, SysfsRoot()));
}

// Needs line.trace to exist already. The Line owns the file and the trace gets a bare pointer, so
// the file has to stay open as long as frames are traced.
bool OpenTraceFile(const CommonOptions& o, Line& line, std::string& error) {
    if (o.tracefile.empty()) return true;
    line.tracefile.reset(OpenFile(o.tracefile, "w"));
    if (!line.tracefile) {
        error = "cannot write the trace file " + o.tracefile + ": " + std::strerror(errno);
        return false;
    }
    line.trace->SetJson(line.tracefile.get(), o.line);
    return true;
}

// The order matters: the transport may need the controller, the trace file needs the trace, and
// the session takes the driver, transport and trace by reference. A port that fails to open
// returns before the trace file is opened for writing, so an existing one is not emptied. On
// false, the parts already built stay in line.
bool OpenLine(const CommonOptions& o, Line& line, std::string& error) {
    if (!LoadDriver(o, line.driver, error)) return false;
    line.controller = MakeController(o);
    line.transport = OpenTransport(o, o.line, *line.controller, line.notes, error);
    if (!line.transport) return false;
    line.trace = std::make_unique<Trace>(o.trace ? stderr : nullptr);
    if (!OpenTraceFile(o, line, error)) return false;
    // The latency advice is given only with --trace, and goes through the same notes as the port's
    // own, so a line said by both appears once.
    if (o.trace) SayLatency(o, line.notes);
    SessionOptions so;
    so.line = o.line;
    so.timeoutms = o.timeoutms;
    so.tries = o.tries;
    line.session = std::make_unique<Session>(line.driver, *line.transport, so, *line.trace);
    return true;
}

}  // namespace plctool
