// Opening the line from the options: the driver, the simulated controller
// when --sim asks for it, the transport, the trace and the session on top;
// opening the transport again when the poller reopens a failed line; and
// the notes the ports give, said once.
#ifndef PLCRTU_TOOL_OPEN_LINE_H
#define PLCRTU_TOOL_OPEN_LINE_H

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "host/data/poller.h"
#include "host/line/transport.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "options.h"
#include "sim/sim.h"

namespace plctool {

// The simulated controller for the options: the station, the faults and
// their seed, the echo, and the trace file it replays. A trace file that
// cannot be read is a UsageError.
std::unique_ptr<plcsim::Controller> MakeController(const CommonOptions& o);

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
// The transport alone of the described line (a scan opens one per
// setting), over the in-process controller sim for a sim line. What the
// port refused (RS-485 mode, RTS) is said on stderr, each thing once per run.
Error OpenTransport(const LineDescription& line, plcsim::Controller& sim, PortNotes& notes,
                    std::unique_ptr<Transport>& out);
// On a serial line, the USB adapter's latency timer advice, once per run, on stderr.
void SayLatency(const CommonOptions& o, PortNotes& notes);

// The tool's line as the poller reopens it: the transport is opened again
// from the options and the session attached to it.
class ToolLine : public LineKeeper {
public:
    ToolLine(const CommonOptions& o, Line& line) : o_(o), line_(line) {}
    void Close() override;
    Error Reopen() override;

private:
    const CommonOptions& o_;
    Line& line_;
};

}  // namespace plctool

#endif
