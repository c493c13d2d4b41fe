// What serve runs, from its options and the configuration file: the lines,
// each with its own options under the command line's, the gateway-wide
// options, and the listeners, each with its guards. Every value is checked
// here, before a line opens or a port is bound, and an error names the
// option or the file's key.
#include "serve_options.h"

#include <algorithm>
#include <map>

#include "config_options.h"
#include "parse_values.h"
#include "report.h"

namespace plctool {

std::string LineName(const CommonOptions& o) {
    return plchost::Describe(o.line, std::vector<unsigned>(o.simstations.begin(), o.simstations.end()));
}

namespace {

// An option's value, or dflt when it was not given.
unsigned Number(const char* name, const std::string& value, unsigned lo, unsigned hi, unsigned dflt) {
    return value.empty() ? dflt : OptionNumber(name, value, lo, hi);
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

// The gateway-wide options of the configuration file under the command line's.
void ServeFromConfig(const plcconfig::Config& c, ServeText& t) {
    if (t.http.empty()) t.http = c.serve.http;
    FillNumber(t.maxclients, c.serve.maxclients);
    FillNumber(t.outstanding, c.serve.maxoutstanding);
    FillNumber(t.idle, c.serve.idles);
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

// The lines: the command line's one, or the file's, each resolved with
// the command line's options over it.
std::vector<ServedLine> ServedLines(const ToolContext& ctx) {
    const CommonOptions& o = ctx.options;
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
                s.options = Resolve(text, &l);
            }
            lines.push_back(std::move(s));
        }
    }
    return lines;
}

// The gateway-wide options: the status page, the guards and the connections.
plcgw::GatewayOptions GatewayOf(const ServeText& t) {
    plcgw::GatewayOptions g;
    g.http = t.http;
    g.server.mapping.readonly = t.readonly;
    std::string error;
    if (!t.allow.empty() && !plcgw::ParseAllow(t.allow, g.server.allow, error)) throw UsageError{error};
    g.server.maxclients = Number("--max-clients", t.maxclients, 1, 10000, g.server.maxclients);
    g.server.maxoutstanding = Number("--max-outstanding", t.outstanding, 1, 1000, g.server.maxoutstanding);
    g.server.idlems = 1000 * Number("--idle", t.idle, 1, 86400, g.server.idlems / 1000);
    return g;
}

// One line's gateway options: the file's queue, health and pace under the
// command line's, the line's own settings, then the stations' own.
void LineOptionsOf(const ToolContext& ctx, const ServeText& t, ServedLine& s) {
    const plcconfig::Line* file = ctx.config ? ctx.config->FindLine(s.name) : nullptr;
    ServeText lt = t;
    if (file) {
        FillNumber(lt.queue, file->queue);
        FillNumber(lt.offlineafter, file->offlineafter);
        FillNumber(lt.backoff, file->backoffms);
        FillNumber(lt.broadcastwait, file->broadcastms);
        FillNumber(lt.deadline, file->deadlinems);
        FillNumber(lt.cachems, file->cachems);
    }
    plcgw::LineOptions& lo = s.config.options;
    lo.queuelimit = Number("--queue", lt.queue, 1, 100000, lo.queuelimit);
    lo.offlineafter = Number("--offline-after", lt.offlineafter, 1, 1000, lo.offlineafter);
    lo.backoffms = Number("--backoff", lt.backoff, 1, 600000, lo.backoffms);
    if (lo.backoffmaxms < lo.backoffms) lo.backoffmaxms = lo.backoffms;
    lo.broadcastms = Number("--broadcast-wait", lt.broadcastwait, 0, 10000, lo.broadcastms);
    lo.deadlinems = Number("--request-deadline", lt.deadline, 10, 600000, lo.deadlinems);
    lo.cachems = Number("--cache-ms", lt.cachems, 0, 600000, lo.cachems);
    lo.session.line = s.options.line.settings;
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

// The command line's listeners: with one line, they are its only ones.
void CommandLineListeners(const ToolContext& ctx, const ServeText& t, plcgw::GatewayOptions& g,
                          std::vector<ServedLine>& lines) {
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
}

}  // namespace

void AddServeOptions(CLI::App& command, ServeText& t) {
    command.add_option("--modbus-tcp", t.modbus, "Modbus TCP listen address (default 127.0.0.1:5020)")
        ->option_text("HOST:PORT");
    command.add_option("--rtu-tcp", t.rtu, "also serve RTU frames over TCP here")->option_text("HOST:PORT");
    command.add_option("--http", t.http, "the status page (HTML at /, JSON at /status.json)")->option_text("HOST:PORT");
    command.add_flag("--read-only", t.readonly, "refuse every write with exception 01");
    command.add_option("--allow", t.allow, "serve only clients from these address ranges, e.g. 10.0.0.0/8,::1")
        ->option_text("CIDR,...");
    command.add_option("--max-clients", t.maxclients, "connections served at once (default 64)")->option_text("N");
    command.add_option("--max-outstanding", t.outstanding, "requests in flight per connection (default 16)")
        ->option_text("N");
    command.add_option("--queue", t.queue, "requests waiting for the line; past it, exception 06 (default 256)")
        ->option_text("N");
    command.add_option("--idle", t.idle, "close a connection idle this long (default 60)")->option_text("SECONDS");
    command.add_option("--offline-after", t.offlineafter, "requests without an answer that mark a station offline (default 3)")
        ->option_text("N");
    command.add_option("--backoff", t.backoff, "first wait between probes of an offline station, doubling to 30 s (default 1000)")
        ->option_text("MS");
    command.add_option("--broadcast-wait", t.broadcastwait, "time the stations get to act on a broadcast (default 100)")
        ->option_text("MS");
    command.add_option("--request-deadline", t.deadline,
                    "a request not on the line this long after it came is answered 0B unsent (default 1000)")
        ->option_text("MS");
    command.add_option("--cache-ms", t.cachems, "answer a repeated read from one at most this old (default 0: off)")
        ->option_text("MS");
    command.add_option("--station-timeout", t.stationtimeout, "reply timeouts of single stations, e.g. 7=200,9=50")
        ->option_text("UNIT=MS,...");
    command.add_option("--station-retries", t.stationretries, "tries per frame of single stations, e.g. 7=3")
        ->option_text("UNIT=N,...");
}

ServePlan ResolveServe(const ToolContext& ctx, ServeText t) {
    ServePlan plan;
    plan.lines = ServedLines(ctx);
    if (ctx.config) ServeFromConfig(*ctx.config, t);
    plan.gateway = GatewayOf(t);
    for (ServedLine& s : plan.lines) LineOptionsOf(ctx, t, s);
    if (ctx.config) ListenersFromConfig(*ctx.config, t, plan.gateway, plan.lines);
    CommandLineListeners(ctx, t, plan.gateway, plan.lines);
    return plan;
}

}  // namespace plctool
