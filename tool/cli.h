// What the commands share: the options every command that talks to a
// controller takes, the parsers of numbers, elements and word values, the
// steps that 'then' chains, and the one place that opens the line, the
// driver and the session from the options.
#ifndef PLCRTU_TOOL_CLI_H
#define PLCRTU_TOOL_CLI_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "host/model/areas.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/line/transport.h"
#include "host/data/textfile.h"
#include "host/data/values.h"
#include "sim/sim.h"

namespace plctool {

using namespace plchost;

// The options of the command line before the first 'then', as typed. They
// are checked by Resolve once the whole line is parsed, so that every
// message names the option and what it takes.
struct OptionText {
    std::string station, baud, parity, stop, timeout, retries, seed;
    std::string serial, tcp, modbustcp, driver, fault, from, simstations;
    bool sim = false, json = false, trace = false;
    // The line in the field: direction control, echo, the trace as data.
    bool rs485 = false, rtstoggle = false, echo = false;
    std::string rtsbefore, rtsafter, tracefile, replay;
    // The configuration file, and which of its lines.
    std::string config, linename;
};

// Where the frames go: the simulator, a serial line, RTU frames over TCP, or
// Modbus TCP (MBAP, the station as unit id); none until the command line or
// the configuration names one. The simulator is never a default: its zeros
// would pass for a controller's values.
enum class LinkKind { none, sim, serial, tcp, modbustcp };

// The checked options.
struct CommonOptions {
    unsigned station = 1;
    std::vector<unsigned> stations;  // --station 1,2,5-9 (read and poll); else {station}
    LinkKind link = LinkKind::none;
    std::string device;   // --serial
    std::string tcpaddr;  // --tcp HOST:PORT or --modbus-tcp HOST:PORT
    LineSettings line;
    bool linegiven = false;  // --baud, --parity or --stop typed (the simulator then holds to them)
    unsigned timeoutms = 0;  // 0: from the baud rate and the reply length
    unsigned tries = 3;
    bool triesgiven = false;  // --retries was given
    bool json = false, trace = false;
    std::string driver;  // empty: the library beside the program
    plcsim::Faults faults;  // the simulator's faults (--fault)
    std::vector<std::uint8_t> simstations;  // the simulator's stations (--stations; default: --station)
    std::uint64_t seed = 1;
    std::string from;    // --from FILE, values of a block-write
    SerialOptions serial;   // --rs485, --rts-*, --echo (the simulator echoes too)
    std::string tracefile;  // --trace-file FILE: every frame as JSON lines
    std::string replay;     // --replay FILE: the simulator answers from a trace file
};

// One command of the line, checked and ready to build: a read, write, set,
// block-read or block-write.
struct Step {
    std::string text;  // the command as typed, for headings and messages
    Operation op = Operation::read;
    Area area{};
    std::int32_t element = 0;
    unsigned count = 0;  // words, or bits for a bit read
    std::vector<std::uint16_t> words;
    bool on = false;
    bool typed = false;  // --type and friends: count and words are in registers
    ValueFormat format;
    // Set when the elements run past the end of the area's part of the
    // 16-bit address space, where the driver's address wraps into other
    // areas: such a step is refused, and frames shows it with this warning.
    std::string wraps;
};

// The state the commands share while the line is parsed and run. A command
// registers its CLI11 subcommand and, once the line is parsed, either adds
// steps (those that 'then' chains) or sets the action that runs it alone.
struct ToolContext {
    OptionText text;
    CommonOptions options;  // valid once Resolve has run
    std::vector<Step> steps;
    // --config FILE, once read; line is the line of it this run uses (none
    // when serve runs every line of the file).
    std::shared_ptr<const plcconfig::Config> config;
    const plcconfig::Line* line = nullptr;
    // Which part of the line is being parsed: 0 before the first 'then'.
    std::size_t segment = 0;
    std::size_t segments = 1;

    // Runs after the line is parsed, for each subcommand that was given.
    struct Finisher {
        CLI::App* command;
        std::function<void()> finish;
    };
    std::vector<Finisher> finishers;
    void OnParsed(CLI::App* command, std::function<void()> finish) {
        finishers.push_back({command, std::move(finish)});
    }

    // A command that runs alone (decode, sim, ...) sets the action; with
    // none set, the steps run on the line. 'then' may follow only commands
    // that chain, so an action set after the first part is refused.
    std::function<int(ToolContext&)> action;
    std::function<int(ToolContext&)> runsteps;
    void SetAction(const std::string& name, std::function<int(ToolContext&)> run, bool takessteps = false);
};

// Reads --config (given in args, the first part of the command line), if
// any. A file that does not read or check is a UsageError with its
// FILE:LINE:COLUMN and key.
std::shared_ptr<const plcconfig::Config> ReadConfigOption(const std::vector<std::string>& args);
// The options the configuration gives for what the command line left out:
// picks the line (--line NAME, [poll] line for poll, or the file's only one)
// and fills the line's transport and settings into text. With several lines
// and no --line, serve runs them all and a line option is refused.
void ApplyConfig(ToolContext& ctx, const std::string& command);
// A line's transport and settings into what the command line left empty.
void FillLine(OptionText& t, const plcconfig::Line& line);
// The option arguments the [mqtt] table stands for, those of them that the
// command line did not give, for a command that has them.
// The line polled names {line} in the topics unless [mqtt] line_name does.
std::vector<std::string> MqttArgs(const plcconfig::Config& c, const CLI::App& command, const std::string& linename);

// Adds the options every command takes to the application.
void AddCommonOptions(CLI::App& app, OptionText& text);
// Checks the options as typed; throws UsageError naming the option.
CommonOptions Resolve(const OptionText& text);
// Refuses a station list for a command that talks to one station.
void OneStation(const CommonOptions& o, const std::string& command);
// Refuses a command that talks to a controller when no line was chosen.
void NeedLine(const CommonOptions& o, const std::string& command);
extern const char* const CHOOSE_LINE;

// The simulated controller for the options: the station, the faults and
// their seed, the echo, and the trace file it replays. A trace file that
// cannot be read is a UsageError.
std::unique_ptr<plcsim::Controller> MakeController(const CommonOptions& o);

// Numbers: decimal digits only, lo to hi. False when the text is not one.
bool ParseNumber(const std::string& text, unsigned long long lo, unsigned long long hi, unsigned long long& out);
// A word value: 0 to 65535, -32768 to -1 (two's complement) or 0x0000 to 0xFFFF.
bool ParseWord(const std::string& text, std::uint16_t& out);
extern const char* const WORD_HELP;
// Word values from a file: separated by spaces, commas, semicolons, tabs or
// lines, '#' starts a comment, a UTF-8 byte order mark is skipped. Reading
// stops at the first bad value or the first value past most.
std::vector<std::uint16_t> ReadValuesFile(const std::string& path, std::size_t most);

// "N100 .. N109" and friends, for reports.
std::string ElementName(const Step& s, long offset);
std::string RangeName(const Step& s, unsigned n);

// The fields every JSON result of a step starts with.
nlohmann::ordered_json StepJson(const Step& s, unsigned station);

// The driver's plan for one step.
Plan BuildPlan(Driver& d, const Step& s, std::uint8_t station);

// What the ports refused or advised (RS-485 mode, RTS, the USB latency
// timer), said on stderr once each however often a line reopens. One per
// line, used by one thread at a time: lines that reopen at once in serve
// each have their own, so nothing is shared between them.
class PortNotes {
public:
    // Each line of text not said before.
    void Say(const std::string& lines);

private:
    std::set<std::string> said_;
};

// The driver, and the line with a session on it, opened from the options.
struct Line {
    Driver driver;
    std::unique_ptr<plcsim::Controller> controller;  // the in-process simulator, for --sim
    std::unique_ptr<Transport> transport;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> tracefile{nullptr, std::fclose};
    std::unique_ptr<Trace> trace;
    std::unique_ptr<Session> session;
    PortNotes notes;
};
// Loads the driver only (frames needs no line).
bool LoadDriver(const CommonOptions& o, Driver& driver, std::string& error);
// Loads the driver and opens the line and the session.
bool OpenLine(const CommonOptions& o, Line& line, std::string& error);
// The transport alone, at the given line settings (a scan opens one per
// setting), over the in-process controller sim for --sim. What the port
// refused (RS-485 mode, RTS) is said on stderr, each thing once per run.
std::unique_ptr<Transport> OpenTransport(const CommonOptions& o, const LineSettings& line, plcsim::Controller& sim,
                                         PortNotes& notes, std::string& error);
// Opens the --trace-file, if any, and points the trace at it.
bool OpenTraceFile(const CommonOptions& o, Line& line, std::string& error);
// On a serial line, the USB adapter's latency timer advice, once per run, on stderr.
void SayLatency(const CommonOptions& o, PortNotes& notes);

}  // namespace plctool

#endif
