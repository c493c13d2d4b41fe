// The options every command that talks to a controller takes: their
// definitions on the command line, the text as typed, and their resolution
// into checked values, each error naming the option and what it takes.
#ifndef PLCRTU_TOOL_OPTIONS_H
#define PLCRTU_TOOL_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "host/line/line_description.h"
#include "host/line/transport.h"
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

// The checked options.
struct CommonOptions {
    unsigned station = 1;
    std::vector<unsigned> stations;  // --station 1,2,5-9 (read and poll); else {station}
    // Where the frames go (--sim, --serial, --tcp, --modbus-tcp, or the
    // file's line), at what speed and framing, with the port's settings
    // (--rs485, --rts-*, --echo; the simulator echoes too). Of kind none
    // until the command line or the file names a line: the simulator is
    // never a default, its zeros would pass for a controller's values.
    LineDescription line;
    bool linegiven = false;  // baud, parity or stop typed or in the file (the simulator then holds to them)
    unsigned timeoutms = 0;  // 0: from the baud rate and the reply length
    unsigned tries = 3;
    bool triesgiven = false;  // --retries was given
    bool json = false, trace = false;
    std::string driver;  // empty: the library beside the program
    plcsim::Faults faults;  // the simulator's faults (--fault)
    std::vector<std::uint8_t> simstations;  // the simulator's stations (--stations; default: --station)
    std::uint64_t seed = 1;
    std::string from;    // --from FILE, values of a block-write
    std::string tracefile;  // --trace-file FILE: every frame as JSON lines
    std::string replay;     // --replay FILE: the simulator answers from a trace file
};

// Adds the options every command takes to the application.
void AddCommonOptions(CLI::App& app, OptionText& text);
// Checks the options as typed, over the file's line where one is given
// (the command line wins); throws UsageError naming the option, or the
// file's key where the fault is the file's.
CommonOptions Resolve(const OptionText& text, const plcconfig::Line* file = nullptr);
// Refuses a station list for a command that talks to one station.
void OneStation(const CommonOptions& o, const std::string& command);
// Refuses a command that talks to a controller when no line was chosen.
void NeedLine(const CommonOptions& o, const std::string& command);
extern const char* const CHOOSE_LINE;

}  // namespace plctool

#endif
