/*
 * Applies a changed configuration to the running gateway and plant, on a thread of its own. What
 * runs is remembered as text keys and line descriptions, taken in the constructor and replaced
 * once a reload has been applied; after the start only the reload thread uses them, so they need
 * no lock. The mutex covers just the two flags through which Request and Stop wake Loop. Loop
 * calls Once, which checks the file and builds the new plan and plant before it touches the
 * gateway, and then reports success, refusal or partial failure from the strings Once filled.
 */
#include "serve_reload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "config_options.h"
#include "report.h"
#include "sim/simserve.h"

namespace plctool {

namespace {

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An unset value gets a mark of its own, so that unset and an explicit 0 give different keys.
template <typename T>
std::string Opt(const std::optional<T>& v) {
    return v ? std::to_string(*v) : "-";
}

std::string GuardsKey(const std::shared_ptr<const plcgw::Guards>& g) {
    if (!g) return "server's";
    std::string k = g->readonly ? "ro" : "rw";
    for (const plcgw::Cidr& c : g->allow) k += " " + c.net.to_string() + "/" + std::to_string(c.bits);
    return k;
}

// What a reload cannot change in a running process, each by the name the
// file gives it, with its value: the status page's address and the limits
// every connection was accepted under.
std::vector<std::pair<std::string, std::string>> FixedParts(const plcgw::GatewayOptions& g) {
    std::string allow;
    for (const plcgw::Cidr& c : g.server.allow) allow += c.net.to_string() + "/" + std::to_string(c.bits) + " ";
    return {{"[serve] http", g.http},
            {"[serve] max_clients", std::to_string(g.server.maxclients)},
            {"[serve] max_outstanding", std::to_string(g.server.maxoutstanding)},
            {"[serve] idle", std::to_string(g.server.idlems / 1000)},
            {"--allow", allow},
            {"--read-only", g.server.mapping.readonly ? "on" : "off"}};
}

// The newline ends each value so that Once can search for one whole part: without it "[serve]
// max_clients=64" would also be found in "[serve] max_clients=640".
std::string Joined(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string k;
    for (const auto& [name, value] : parts) k += name + "=" + value + "\n";
    return k;
}

// One sentence a line, in the file's order and then the lines removed: what
// the gateway did to it first, then its scan and north; "unchanged" for a
// line nothing was done to.
std::string Summary(const std::vector<std::string>& names, const std::vector<std::string>& before,
                    const std::vector<std::string>& gateway, const std::vector<std::string>& plant) {
    std::vector<std::string> order = names, other;
    for (const std::string& n : before)
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    std::map<std::string, std::string> parts;
    for (const auto* from : {&gateway, &plant})
        for (const std::string& d : *from) {
            // The name lies between "line " (5 characters) and the first ": ". "line a: x" from
            // the gateway and "line a: y" from the plant become "line a: x, y"; a message of
            // another shape goes to the end as it is.
            const std::size_t colon = d.find(": ");
            if (d.rfind("line ", 0) != 0 || colon == std::string::npos) {
                other.push_back(d);
                continue;
            }
            std::string& p = parts[d.substr(5, colon - 5)];
            p += (p.empty() ? "" : ", ") + d.substr(colon + 2);
        }
    std::string said;
    for (const std::string& n : order) {
        const auto p = parts.find(n);
        said += (said.empty() ? "" : "; ") + ("line " + n + (p == parts.end() ? " unchanged" : ": " + p->second));
    }
    for (const std::string& o : other) said += (said.empty() ? "" : "; ") + o;
    return said;
}

}  // namespace

// The opener owns its options, controller and notes through shared pointers, so it stays valid
// after the plan holding s is gone, and each call to it gets the same controller and notes.
void GiveOpener(ServedLine& s) {
    auto options = std::make_shared<CommonOptions>(s.options);
    std::shared_ptr<plcsim::Controller> controller = MakeController(*options);
    // Each line its own notes: the lines reopen on threads of their own.
    auto notes = std::make_shared<PortNotes>();
    s.config.open = [options, controller, notes](std::unique_ptr<plchost::Transport>& out) {
        return OpenTransport(options->line, *controller, *notes, out);
    };
}

// Built from the file's values, not the resolved ones: writing out a setting that was left to its
// default changes the key from "-" to the number, and so counts as a change.
std::string LineKey(const plcconfig::Line& l) {
    std::string k;
    for (unsigned s : l.simstations) k += std::to_string(s) + ",";
    k += "|" + Opt(l.timeoutms) + "|" + Opt(l.tries) + "|" + Opt(l.queue) + "|" + Opt(l.deadlinems) + "|" +
         Opt(l.offlineafter) + "|" + Opt(l.backoffms) + "|" + Opt(l.broadcastms) + "|" + Opt(l.cachems) + "|";
    for (const plcconfig::Station& s : l.stations)
        k += std::to_string(s.id) + ":" + s.name + ":" + Opt(s.timeoutms) + ":" + Opt(s.tries) + ";";
    return k;
}

std::string ListenersKey(const plcgw::LineConfig& c) {
    return c.modbus + "|" + GuardsKey(c.modbusguards) + "|" + c.rtu + "|" + GuardsKey(c.rtuguards);
}

std::string SharedKey(const plcgw::GatewayOptions& g) {
    return g.modbus + "|" + GuardsKey(g.modbusguards) + "|" + g.rtu + "|" + GuardsKey(g.rtuguards);
}

Reloader::Reloader(const ToolContext& ctx, ServeText t, const ServePlan& plan, plcgw::Gateway& gateway, Plant* plant,
                   plcgw::ServiceWatch& watch)
    : ctx_(ctx), text_(std::move(t)), gateway_(gateway), plant_(plant), watch_(watch) {
    for (const ServedLine& s : plan.lines) {
        const plcconfig::Line* l = ctx.config ? ctx.config->FindLine(s.name) : nullptr;
        linekeys_[s.name] = l ? LineKey(*l) : "";
        descriptions_[s.name] = s.options.line;
        listenkeys_[s.name] = ListenersKey(s.config);
    }
    sharedkey_ = SharedKey(plan.gateway);
    fixedkey_ = Joined(FixedParts(plan.gateway));
    // Started last, when the keys are filled, since Loop may run at once.
    thread_ = std::thread([this] { Loop(); });
}

Reloader::~Reloader() { Stop(); }

void Reloader::Request() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock, so that it cannot fall between Loop's test of the flags and its
        // sleep, where the wake-up would be lost.
        pending_ = true;
    }
    cv_.notify_all();
}

void Reloader::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Waits for a reload in progress to end. A second call, as from the destructor after an
    // explicit Stop, finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

void Reloader::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || pending_; });
        // Tested before pending_, so a request still waiting at the stop is dropped.
        if (stop_) return;
        // Cleared before the work: a request that comes during it sets the flag again and is not
        // lost.
        pending_ = false;
        // Released for the whole reload, so that Request never waits for one.
        lock.unlock();
        watch_.Reloading();
        std::string said, why;
        bool ok = false;
        // An exception leaving the thread's function would end the process, so it becomes the
        // reason of the report.
        try {
            ok = Once(said, why);
        } catch (const UsageError& e) {
            why = e.text;
        } catch (const std::exception& e) {
            why = e.what();
        }
        // Refused before anything changed, or failed on the way, with what
        // was done by then.
        const std::string line = ok ? "reload: " + said
                                 : said.empty() ? "reload refused: " + why + "; the service runs on as it was"
                                                : "reload failed in part: " + why + "; done: " + said;
        std::fprintf(stderr, "plcrtu serve: %s\n", line.c_str());
        std::fflush(stderr);
        gateway_.CountReload(ok, ok ? said : why, UnixMs());
        watch_.Reloaded(line);
        lock.lock();
    }
}

bool Reloader::Once(std::string& said, std::string& why) {
    if (!ctx_.config) {
        why = "serve runs without --config: there is no file to read again";
        return false;
    }
    // The file whole, as at the start: its syntax and meaning, the files
    // it names, the north's values; then the plan, the tag files, the north.
    auto config = std::make_shared<plcconfig::Config>();
    if (!CheckConfig(ctx_.config->file, *config, why)) return false;
    ToolContext next = ctx_;
    next.config = config;
    // The line must be looked up again in the new configuration: ServedLines compares addresses,
    // and a pointer into the old one would match no line.
    if (ctx_.line) {
        next.line = config->FindLine(ctx_.line->name);
        if (!next.line) {
            why = config->file + ": line " + ctx_.line->name + " is gone, and serve runs that line alone (--line)";
            return false;
        }
    }
    // text_ goes in by value. ResolveServe fills the file's values into its copy, so text_ keeps
    // only what was typed and this file's values do not mask the next one's.
    ServePlan plan = ResolveServe(next, text_);
    const auto fixed = FixedParts(plan.gateway);
    if (Joined(fixed) != fixedkey_) {
        for (const auto& [name, value] : fixed)
            if (fixedkey_.find(name + "=" + value + "\n") == std::string::npos) {
                const bool http = name == "[serve] http" && config->httpat.line;
                why = (http ? config->httpat.Text() : config->file + ": " + name) +
                      ": changed; it takes a restart (systemctl restart), not a reload";
                return false;
            }
    }
    std::vector<std::string> names;
    for (const ServedLine& s : plan.lines) names.push_back(s.name);
    // Built before the gateway is touched, so an exception here still leaves everything as it was.
    Plant nextplant(*config, names);

    // What changed, line by line.
    plcgw::Gateway::Change change;
    std::map<std::string, std::string> linekeys, listenkeys;
    std::map<std::string, plchost::LineDescription> descriptions;
    for (ServedLine& s : plan.lines) {
        const plcconfig::Line* l = config->FindLine(s.name);
        linekeys[s.name] = l ? LineKey(*l) : "";
        descriptions[s.name] = s.options.line;
        listenkeys[s.name] = ListenersKey(s.config);
        // The transport as the file and the command line describe it, one
        // value; the gateway's settings of the line beside it.
        const auto was = linekeys_.find(s.name);
        // A line not known before goes into neither set, and one that needs reopening is not also
        // listed for its listeners.
        if (was != linekeys_.end() &&
            (was->second != linekeys[s.name] || descriptions_[s.name] != descriptions[s.name]))
            change.reopen.insert(s.name);
        else if (was != linekeys_.end() && listenkeys_[s.name] != listenkeys[s.name]) change.relisten.insert(s.name);
        // Has to come before the copy into change.next, which would otherwise lack the opener.
        GiveOpener(s);
        change.next.lines.push_back(s.config);
    }
    change.next.modbus = plan.gateway.modbus;
    change.next.rtu = plan.gateway.rtu;
    change.next.modbusguards = plan.gateway.modbusguards;
    change.next.rtuguards = plan.gateway.rtuguards;
    change.shared = SharedKey(plan.gateway) != sharedkey_;

    std::vector<std::string> gwdone, plantdone;
    bool ok = true;
    // Handed to the plant as a callback, so that Replace decides when in its own work the gateway
    // changes; without a plant it runs directly.
    const auto gatewaystep = [&] { ok = gateway_.Reload(change, gwdone, why); };
    if (plant_) plant_->Replace(nextplant, change.reopen, gateway_, gatewaystep, plantdone);
    else gatewaystep();
    // Taken as they now run, so that the next reload compares with this.
    std::vector<std::string> before;
    // The old names are collected before the keys are overwritten, as Summary needs them to
    // mention removed lines.
    for (const auto& [name, key] : linekeys_) before.push_back(name);
    linekeys_ = linekeys;
    descriptions_ = descriptions;
    listenkeys_ = listenkeys;
    sharedkey_ = SharedKey(plan.gateway);
    said = Summary(names, before, gwdone, plantdone);
    return ok;
}

}  // namespace plctool
