// The line opened from the options, and opened again. OpenLine builds the
// simulated controller whatever the line, as OpenTransport takes one; only
// --sim sends it frames.
#include "open_line.h"

#include <algorithm>

#include "host/line/line_description.h"
#include "host/line/usb_latency.h"
#include "host/field/tracefile.h"
#include "report.h"
#include "sim/replay.h"
#include "sim/simserve.h"
#include "trace_file.h"

namespace plctool {

std::unique_ptr<plcsim::Controller> MakeController(const CommonOptions& o) {
    auto c = std::make_unique<plcsim::Controller>(static_cast<std::uint8_t>(o.station));
    if (!o.simstations.empty()) c->SetStations(o.simstations);
    // The echo fault has its own test beside Any(), so a run with nothing but an echo probability
    // still hands its faults and seed to the controller.
    if (o.faults.Any() || o.faults.echo > 0) c->SetFaults(o.faults, o.seed);
    c->SetEcho(o.line.serial.echo);
    if (!o.replay.empty()) {
        std::vector<TraceRecord> records;
        std::string error;
        // An unreadable trace is thrown as UsageError, while the other failures of OpenLine come
        // back as false with error filled in, so a caller has to handle both.
        if (!ReadTraceFile(o.replay, records, error)) throw UsageError{"--replay: " + error};
        // The replay lives as long as the controller that answers from it.
        auto replay = std::make_shared<plcsim::Replay>(records);
        c->SetResponder([replay](const std::uint8_t* frame, std::size_t n, plcsim::Reply& r) {
            return replay->Answer(frame, n, r);
        });
    }
    return c;
}

bool LoadDriver(const CommonOptions& o, Driver& driver, std::string& error) {
    return plchost::Text(driver.Load(o.driver.empty() ? Driver::DefaultPath() : o.driver), error);
}

void PortNotes::Say(const std::string& lines) {
    // The last line may lack its newline: find then gives npos, and min turns that into the text's
    // size, so nl + 1 ends the loop instead of wrapping to 0. For "a\nb" the lines start at 0 and
    // 2, and the next start, 4, stops it.
    for (std::size_t at = 0, nl; at < lines.size(); at = nl + 1) {
        nl = std::min(lines.find('\n', at), lines.size());
        const std::string note = lines.substr(at, nl - at);
        if (note.empty() || !said_.insert(note).second) continue;
        // Output already buffered for stdout goes out first, so a note keeps its place when both
        // streams reach one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "plcrtu: note: %s\n", note.c_str());
    }
}

Error OpenTransport(const LineDescription& d, plcsim::Controller& sim, PortNotes& said,
                    std::unique_ptr<Transport>& out) {
    if (d.kind == LineKind::none) return Fail(Kind::refused, 0, std::string("no line given: choose ") + CHOOSE_LINE);
    std::string notes;
    const Error e = OpenDescribed(d, out, notes, nullptr, [&sim] { return plcsim::OpenSim(sim); });
    // Said before the result is returned, whether the open succeeded or not, so a port's notes are
    // not lost with a failed open.
    said.Say(notes);
    return e;
}

void SayLatency(const CommonOptions& o, PortNotes& notes) {
    if (o.line.kind != LineKind::serial) return;
    notes.Say(LatencyAdvice(o.line.address, SysfsRoot()));
}

bool OpenLine(const CommonOptions& o, Line& line, std::string& error) {
    if (!LoadDriver(o, line.driver, error)) return false;
    // Made before the transport, since a simulated one is opened over it. Line declares controller
    // ahead of transport, so it is also destroyed after it.
    line.controller = MakeController(o);
    if (!Text(OpenTransport(o.line, *line.controller, line.notes, line.transport), error)) return false;
    // The trace object exists even without --trace, with a null stream, because the session below
    // is built from *line.trace.
    line.trace = std::make_unique<Trace>(o.trace ? stderr : nullptr);
    if (!OpenTraceFile(o, line, error)) return false;
    if (o.trace) SayLatency(o, line.notes);
    SessionOptions so;
    so.line = o.line.settings;
    so.timeoutms = o.timeoutms;
    so.tries = o.tries;
    line.session = std::make_unique<Session>(line.driver, *line.transport, so, *line.trace);
    return true;
}

void ToolLine::Close() { line_.transport.reset(); }

Error ToolLine::Reopen() {
    std::unique_ptr<Transport> t;
    // Opened into a local first: on failure the function returns with the session and
    // line_.transport as they were, and Reopen can be called again.
    if (Error e = OpenTransport(o_.line, *line_.controller, line_.notes, t); !e.ok()) return e;
    // Attached before the move, which destroys any transport still held. The move hands over the
    // pointer only, so the object the session was given stays at its address.
    line_.session->Attach(*t);
    line_.transport = std::move(t);
    line_.trace->Note("line " + line_.transport->Name() + " open again");
    return Error{};
}

}  // namespace plctool
