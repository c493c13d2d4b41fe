// serve: one process owns the line and serves it to every Modbus TCP client.
// The line comes from the shared line options (--sim, the default; --serial;
// --tcp to a device server); the gateway library does the rest.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "gateway/gateway.h"
#include "report.h"
#include "sim/simserve.h"

namespace plctool {

namespace {

struct ServeText {
    std::string modbus = plcgw::DEFAULT_LISTEN, rtu, http, allow;
    std::string maxclients, outstanding, queue, idle, offlineafter, backoff, broadcastwait;
    bool readonly = false;
};

unsigned Number(const char* name, const std::string& value, unsigned lo, unsigned hi, unsigned dflt) {
    if (value.empty()) return dflt;
    unsigned long long v;
    if (!ParseNumber(value, lo, hi, v))
        throw UsageError{"bad value '" + Shown(value) + "' for " + name + ": expected " + std::to_string(lo) +
                         " to " + std::to_string(hi)};
    return static_cast<unsigned>(v);
}

std::string LineName(const CommonOptions& o) {
    switch (o.link) {
    case LinkKind::sim: {
        std::string s = "simulated controller, station";
        s += o.simstations.size() > 1 ? "s " : " ";
        for (std::size_t i = 0; i < o.simstations.size(); ++i) s += (i ? "," : "") + std::to_string(o.simstations[i]);
        return s;
    }
    case LinkKind::serial:
        return o.device + " " + std::to_string(o.line.baud) + " " + o.line.parity + " " + std::to_string(o.line.stop);
    case LinkKind::tcp:
        return "RTU over TCP to " + o.tcpaddr;
    case LinkKind::modbustcp:
        return "Modbus TCP to " + o.tcpaddr;
    }
    return "?";
}

int RunServe(const CommonOptions& o, const ServeText& t) {
    plcgw::GatewayOptions g;
    g.modbus = t.modbus;
    g.rtu = t.rtu;
    g.http = t.http;
    g.server.mapping.readonly = t.readonly;
    std::string error;
    if (!t.allow.empty() && !plcgw::ParseAllow(t.allow, g.server.allow, error)) throw UsageError{error};
    g.server.maxclients = Number("--max-clients", t.maxclients, 1, 10000, g.server.maxclients);
    g.server.maxoutstanding = Number("--max-outstanding", t.outstanding, 1, 1000, g.server.maxoutstanding);
    g.server.idlems = 1000 * Number("--idle", t.idle, 1, 86400, g.server.idlems / 1000);
    g.line.queuelimit = Number("--queue", t.queue, 1, 100000, g.line.queuelimit);
    g.line.offlineafter = Number("--offline-after", t.offlineafter, 1, 1000, g.line.offlineafter);
    g.line.backoffms = Number("--backoff", t.backoff, 1, 600000, g.line.backoffms);
    if (g.line.backoffmaxms < g.line.backoffms) g.line.backoffmaxms = g.line.backoffms;
    g.line.broadcastms = Number("--broadcast-wait", t.broadcastwait, 0, 10000, g.line.broadcastms);
    g.line.session.line = o.line;
    g.line.session.timeoutms = o.timeoutms;
    g.line.session.tries = o.tries;

    Driver driver;
    if (!LoadDriver(o, driver, error)) return Fail(error);
    // The simulator's memory outlives any reopening of its line.
    std::shared_ptr<plcsim::Controller> controller = MakeController(o);
    plcgw::Opener open = [&o, controller](std::string& err) { return OpenTransport(o, o.line, *controller, err); };
    Trace trace(o.trace ? stderr : nullptr);
    plcgw::Gateway gateway(driver, open, LineName(o), g, trace);
    std::string lineerror;
    if (!gateway.Start(error, lineerror)) return Fail(error);
    Out("plcrtu serve: line " + LineName(o) + "\n");
    if (!lineerror.empty())
        Out("plcrtu serve: the line does not open (" + lineerror + "): answering 0A while retrying\n");
    for (const std::string& l : gateway.Listeners()) Out("plcrtu serve: " + l + "\n");
    Out("plcrtu serve: ready\n");
    const int code = Finish(EXIT_OK);
    if (code != EXIT_OK) return code;
    gateway.Run(true);
    return EXIT_OK;
}

}  // namespace

void AddServeCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand(
        "serve", "serve the line to Modbus TCP clients: serve [--modbus-tcp HOST:PORT] [--rtu-tcp HOST:PORT] "
                 "[--http HOST:PORT] (line: --sim, --serial DEVICE or --tcp HOST:PORT)");
    sub->fallthrough();
    auto t = std::make_shared<ServeText>();
    auto extra = std::make_shared<std::vector<std::string>>();
    sub->add_option("--modbus-tcp", t->modbus, "Modbus TCP listen address (default 127.0.0.1:5020)")
        ->option_text("HOST:PORT");
    sub->add_option("--rtu-tcp", t->rtu, "also serve RTU frames over TCP here")->option_text("HOST:PORT");
    sub->add_option("--http", t->http, "the status page (HTML at /, JSON at /status.json)")->option_text("HOST:PORT");
    sub->add_flag("--read-only", t->readonly, "refuse every write with exception 01");
    sub->add_option("--allow", t->allow, "serve only clients from these address ranges, e.g. 10.0.0.0/8,::1")
        ->option_text("CIDR,...");
    sub->add_option("--max-clients", t->maxclients, "connections served at once (default 64)")->option_text("N");
    sub->add_option("--max-outstanding", t->outstanding, "requests in flight per connection (default 16)")
        ->option_text("N");
    sub->add_option("--queue", t->queue, "requests waiting for the line; past it, exception 06 (default 256)")
        ->option_text("N");
    sub->add_option("--idle", t->idle, "close a connection idle this long (default 60)")->option_text("SECONDS");
    sub->add_option("--offline-after", t->offlineafter, "requests without an answer that mark a station offline (default 3)")
        ->option_text("N");
    sub->add_option("--backoff", t->backoff, "first wait between probes of an offline station, doubling to 30 s (default 1000)")
        ->option_text("MS");
    sub->add_option("--broadcast-wait", t->broadcastwait, "time the stations get to act on a broadcast (default 100)")
        ->option_text("MS");
    sub->add_option("extra", *extra)->group("");
    ctx.OnParsed(sub, [&ctx, t, extra] {
        ctx.SetAction("serve", [t, extra](ToolContext& c) {
            if (!extra->empty()) throw UsageError{"serve: unexpected '" + Shown((*extra)[0]) + "'"};
            return RunServe(c.options, *t);
        });
    });
}

}  // namespace plctool
