// serve: one process owns the line and serves it to every Modbus TCP client.
// The line comes from the shared line options (--serial; --tcp to a device
// server; --modbus-tcp; --sim when asked for); the gateway library does the rest.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "commands.h"
#include "gateway/gateway.h"
#include "gateway/history.h"
#include "gateway/metrics.h"
#include "gateway/status.h"
#include "gateway/service.h"
#include "gateway/trace_queue.h"
#include "plant.h"
#include "report.h"
#include "sim/simserve.h"

namespace plctool {

namespace {

struct ServeText {
    std::string modbus, rtu, http, allow;
    std::string maxclients, outstanding, queue, idle, offlineafter, backoff, broadcastwait, deadline, cachems;
    std::string stationtimeout, stationretries;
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

// "7=200,8=300": a value per unit id, each in lo to hi.
void PerStation(const char* name, const std::string& text, unsigned lo, unsigned hi,
                std::map<unsigned, plcgw::StationOptions>& out, unsigned plcgw::StationOptions::*field) {
    if (text.empty()) return;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        const std::size_t eq = item.find('=');
        unsigned long long unit = 0, v = 0;
        if (eq == std::string::npos || !ParseNumber(item.substr(0, eq), 1, 247, unit) ||
            !ParseNumber(item.substr(eq + 1), lo, hi, v))
            throw UsageError{"bad item '" + Shown(item) + "' in " + name + ": expected UNIT=N, UNIT 1 to 247, N " +
                             std::to_string(lo) + " to " + std::to_string(hi) + " (e.g. 7=200,9=50)"};
        out[static_cast<unsigned>(unit)].*field = static_cast<unsigned>(v);
    }
}

std::string LineName(const CommonOptions& o) {
    switch (o.link) {
    case LinkKind::none: return "no line";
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

void Fill(std::string& text, const std::optional<unsigned>& v) {
    if (text.empty() && v) text = std::to_string(*v);
}

// One line to serve: its options as the command line resolves them, the
// gateway's line options, and where the clients reach it.
struct ServedLine {
    std::string name;
    CommonOptions options;
    plcgw::LineConfig config;
};

// The gateway-wide options of the configuration file under the command line's.
void ServeFromConfig(const plcconfig::Config& c, ServeText& t) {
    if (t.http.empty()) t.http = c.serve.http;
    Fill(t.maxclients, c.serve.maxclients);
    Fill(t.outstanding, c.serve.maxoutstanding);
    Fill(t.idle, c.serve.idles);
}

// The stations' own timeouts and tries of one line of the file.
void LineFromConfig(const plcconfig::Line& l, plcgw::LineOptions& o) {
    for (const plcconfig::Station& s : l.stations) {
        plcgw::StationOptions so;
        so.timeoutms = s.timeoutms.value_or(0);
        so.tries = s.tries.value_or(0);
        if (so.timeoutms || so.tries) o.stations[s.id] = so;
    }
}

// Where the file's listeners send each line's clients: a line's own
// listeners, and the shared ones by unit id.
// Each listener of the file with its own guards; the command line's --allow
// replaces every listener's list, and its --read-only makes them all so.
std::shared_ptr<const plcgw::Guards> GuardsOf(const plcconfig::Listener& l, const ServeText& t) {
    auto g = std::make_shared<plcgw::Guards>();
    std::string error;
    std::string allow = t.allow;
    if (allow.empty())
        for (const std::string& a : l.allow) allow += (allow.empty() ? "" : ",") + a;
    if (!allow.empty() && !plcgw::ParseAllow(allow, g->allow, error)) throw UsageError{l.at.Text() + ": " + error};
    g->readonly = t.readonly || l.readonly;
    return g;
}

void ListenersFromConfig(const plcconfig::Config& c, const ServeText& t, plcgw::GatewayOptions& g,
                         std::vector<ServedLine>& lines) {
    g.modbus.clear();
    g.rtu.clear();
    auto served = [&lines](const std::string& name) -> ServedLine* {
        for (ServedLine& l : lines)
            if (l.name == name) return &l;
        return nullptr;
    };
    for (const plcconfig::Listener& l : c.listeners) {
        const bool modbus = l.kind == plcconfig::ListenKind::modbus_tcp;
        const char* kind = modbus ? "modbus_tcp" : "rtu_tcp";
        if (!l.line.empty()) {
            ServedLine* line = served(l.line);
            if (!line) continue;  // a line not run this time (--line)
            std::string& addr = modbus ? line->config.modbus : line->config.rtu;
            if (!addr.empty())
                throw UsageError{l.at.Text() + ": a second " + kind + " listener of its own for line " + l.line};
            addr = l.address;
            (modbus ? line->config.modbusguards : line->config.rtuguards) = GuardsOf(l, t);
            continue;
        }
        std::string& addr = modbus ? g.modbus : g.rtu;
        if (!addr.empty()) throw UsageError{l.at.Text() + ": a second shared " + std::string(kind) + " listener"};
        bool any = false;
        for (const plcconfig::Route& r : l.units) {
            ServedLine* line = served(r.line);
            if (!line) continue;
            any = true;
            // One shared listener of each kind: both kinds route alike.
            const std::pair<unsigned, unsigned> range{r.lo, r.hi};
            auto& units = line->config.units;
            if (std::find(units.begin(), units.end(), range) == units.end()) units.push_back(range);
        }
        if (any) {
            addr = l.address;
            (modbus ? g.modbusguards : g.rtuguards) = GuardsOf(l, t);
        }
    }
    if (c.listeners.empty()) g.modbus = plcgw::DEFAULT_LISTEN;
}

int RunServe(const ToolContext& ctx, ServeText t) {
    const CommonOptions& o = ctx.options;
    // The lines: the command line's one, or the file's, each resolved with
    // the command line's options over it.
    std::vector<ServedLine> lines;
    if (!ctx.config) {
        lines.push_back({LineName(o), o, {}});
    } else {
        for (const plcconfig::Line& l : ctx.config->lines) {
            if (ctx.line && ctx.line != &l) continue;
            ServedLine s;
            s.name = l.name;
            if (ctx.line) {
                s.options = o;
            } else {
                OptionText text = ctx.text;
                FillLine(text, l);
                s.options = Resolve(text);
            }
            lines.push_back(std::move(s));
        }
        ServeFromConfig(*ctx.config, t);
    }
    plcgw::GatewayOptions g;
    g.http = t.http;
    g.server.mapping.readonly = t.readonly;
    std::string error;
    if (!t.allow.empty() && !plcgw::ParseAllow(t.allow, g.server.allow, error)) throw UsageError{error};
    g.server.maxclients = Number("--max-clients", t.maxclients, 1, 10000, g.server.maxclients);
    g.server.maxoutstanding = Number("--max-outstanding", t.outstanding, 1, 1000, g.server.maxoutstanding);
    g.server.idlems = 1000 * Number("--idle", t.idle, 1, 86400, g.server.idlems / 1000);
    for (ServedLine& s : lines) {
        const plcconfig::Line* file = ctx.config ? ctx.config->FindLine(s.name) : nullptr;
        ServeText lt = t;
        if (file) {
            Fill(lt.queue, file->queue);
            Fill(lt.offlineafter, file->offlineafter);
            Fill(lt.backoff, file->backoffms);
            Fill(lt.broadcastwait, file->broadcastms);
            Fill(lt.deadline, file->deadlinems);
            Fill(lt.cachems, file->cachems);
        }
        plcgw::LineOptions& lo = s.config.options;
        lo.queuelimit = Number("--queue", lt.queue, 1, 100000, lo.queuelimit);
        lo.offlineafter = Number("--offline-after", lt.offlineafter, 1, 1000, lo.offlineafter);
        lo.backoffms = Number("--backoff", lt.backoff, 1, 600000, lo.backoffms);
        if (lo.backoffmaxms < lo.backoffms) lo.backoffmaxms = lo.backoffms;
        lo.broadcastms = Number("--broadcast-wait", lt.broadcastwait, 0, 10000, lo.broadcastms);
        lo.deadlinems = Number("--request-deadline", lt.deadline, 10, 600000, lo.deadlinems);
        lo.cachems = Number("--cache-ms", lt.cachems, 0, 600000, lo.cachems);
        lo.session.line = s.options.line;
        lo.session.timeoutms = s.options.timeoutms;
        if (s.options.triesgiven) lo.session.tries = s.options.tries;
        // The file's stations, then the command line's over them.
        if (file) LineFromConfig(*file, lo);
        if (file)
            for (const plcconfig::Station& st : file->stations) s.config.stations[st.id] = st.name;
        PerStation("--station-timeout", t.stationtimeout, 1, 600000, lo.stations, &plcgw::StationOptions::timeoutms);
        PerStation("--station-retries", t.stationretries, 1, 100, lo.stations, &plcgw::StationOptions::tries);
        s.config.name = s.name;
    }
    if (ctx.config) ListenersFromConfig(*ctx.config, t, g, lines);
    // The command line's listeners: with one line, they are its only ones.
    if (!t.modbus.empty() || !t.rtu.empty()) {
        if (lines.size() > 1 && (!t.modbus.empty() ? g.modbus : g.rtu).empty())
            throw UsageError{std::string(!t.modbus.empty() ? "--modbus-tcp" : "--rtu-tcp") + ": " + ctx.config->file +
                             " has no shared listener of that kind for it to move"};
        if (lines.size() == 1) {
            // The listener moves; its guards go with it.
            plcgw::LineConfig& lc = lines[0].config;
            if (!t.modbus.empty()) {
                if (lc.modbusguards) g.modbusguards = lc.modbusguards;
                lc.modbus.clear(), g.modbus = t.modbus;
            }
            if (!t.rtu.empty()) {
                if (lc.rtuguards) g.rtuguards = lc.rtuguards;
                lc.rtu.clear(), g.rtu = t.rtu;
            }
            lines[0].config.units.clear();
        } else {
            if (!t.modbus.empty()) g.modbus = t.modbus;
            if (!t.rtu.empty()) g.rtu = t.rtu;
        }
    } else if (!ctx.config) {
        g.modbus = plcgw::DEFAULT_LISTEN;
    }

    // The lines with tags: scanned by serve itself, published north.
    std::unique_ptr<Plant> plant;
    if (ctx.config) {
        std::vector<std::string> names;
        for (const ServedLine& sl : lines) names.push_back(sl.name);
        plant = std::make_unique<Plant>(*ctx.config, names);
    }
    Driver driver;
    if (!LoadDriver(o, driver, error)) return Fail(error);
    for (ServedLine& s : lines) {
        // The simulator's memory outlives any reopening of its line.
        std::shared_ptr<plcsim::Controller> controller = MakeController(s.options);
        const CommonOptions* lo = &s.options;
        // Each line its own notes: the lines reopen on threads of their own.
        auto notes = std::make_shared<PortNotes>();
        s.config.open = [lo, controller, notes](std::string& err) {
            return OpenTransport(*lo, lo->line, *controller, *notes, err);
        };
        g.lines.push_back(s.config);
    }
    // The trace goes out through a bounded queue and a thread of its own: a
    // stalled stderr must not stall the clients.
    Trace trace;
    std::unique_ptr<plcgw::TraceQueue> tracequeue;
    if (o.trace) {
        tracequeue = std::make_unique<plcgw::TraceQueue>(stderr);
        trace.SetTextSink(tracequeue->Sink());
    }
    plcgw::Gateway gateway(driver, g, trace);
    if (tracequeue) gateway.CountTraceDrops([q = tracequeue.get()] { return q->Dropped(); });
    // The status page with its charts of the last minutes.
    plcgw::History history([&gateway] { return gateway.Status(); });
    for (const char* page : {"/", "/index.html"})
        gateway.Servers().AddPage(page, [&gateway, &history] {
            return plcgw::HttpReply{"200 OK", "text/html; charset=utf-8", plcgw::StatusHtml(gateway.Status(), history.Charts())};
        });
    gateway.Servers().AddPage("/metrics", [&gateway] {
        return plcgw::HttpReply{"200 OK", plcgw::METRICS_CONTENT_TYPE, plcgw::MetricsText(gateway.Status())};
    });
    if (plant) gateway.AddToStatus([p = plant.get()](plcgw::Snapshot& snap) { p->Fill(snap); });
    std::string lineerror;
    if (!gateway.Start(error, lineerror)) return Fail(error);
    if (plant) plant->Start(gateway);
    for (const ServedLine& s : lines)
        Out("plcrtu serve: line " + (ctx.config ? s.name + ": " + LineName(s.options) : s.name) + "\n");
    if (!lineerror.empty())
        Out("plcrtu serve: the line does not open (" + lineerror + "): answering 0A while retrying\n");
    for (const std::string& l : gateway.Listeners()) Out("plcrtu serve: " + l + "\n");
    if (plant)
        for (const std::string& l : plant->Said()) Out("plcrtu serve: " + l + "\n");
    Out("plcrtu serve: ready\n");
    const int code = Finish(EXIT_OK);
    if (code != EXIT_OK) return code;
    // Under systemd (Type=notify): ready now that the listeners are bound and
    // the lines started; the watchdog while every line's loop comes round.
    plcgw::Notifier notifier;
    if (!notifier.Error().empty()) std::fprintf(stderr, "plcrtu serve: note: %s\n", notifier.Error().c_str());
    plcgw::ServiceWatch watch(notifier, [&gateway] { return gateway.Status(); },
                              [&gateway](std::function<void()> f) { gateway.Post(std::move(f)); });
    watch.Ready();
    history.Start();
    gateway.Run(true);
    if (plant) {
        plant->Stop();
        const std::string stats = plant->StatsText();
        if (!stats.empty()) std::fprintf(stderr, "%s", stats.c_str());
    }
    history.Stop();
    watch.Stop();
    return EXIT_OK;
}

}  // namespace

void AddServeCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand(
        "serve", "serve the line to Modbus TCP clients: serve [--modbus-tcp HOST:PORT] [--rtu-tcp HOST:PORT] "
                 "[--http HOST:PORT] (line: --sim, --serial DEVICE or --tcp HOST:PORT; or the lines of --config FILE)");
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
    sub->add_option("--request-deadline", t->deadline,
                    "a request not on the line this long after it came is answered 0B unsent (default 1000)")
        ->option_text("MS");
    sub->add_option("--cache-ms", t->cachems, "answer a repeated read from one at most this old (default 0: off)")
        ->option_text("MS");
    sub->add_option("--station-timeout", t->stationtimeout, "reply timeouts of single stations, e.g. 7=200,9=50")
        ->option_text("UNIT=MS,...");
    sub->add_option("--station-retries", t->stationretries, "tries per frame of single stations, e.g. 7=3")
        ->option_text("UNIT=N,...");
    sub->add_option("extra", *extra)->group("");
    ctx.OnParsed(sub, [&ctx, t, extra] {
        ctx.SetAction("serve", [t, extra](ToolContext& c) {
            if (!extra->empty()) throw UsageError{"serve: unexpected '" + Shown((*extra)[0]) + "'"};
            return RunServe(c, *t);
        });
    });
}

}  // namespace plctool
