/*
 * Turns a parsed configuration into what the programs will do with it: a check of the files it
 * names, the scan plan for serve, and the whole plan as text or JSON. Tag files are loaded and
 * compiled for poll first, and ScanPlan then compiles the same tags again under the limits of a
 * Modbus read. CheckFiles stops at the first error, while the two renderers run the same steps
 * again and go on past a tag file that fails. Nothing is kept between calls, so tag files are read
 * anew each time.
 */
#include "plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gateway/gateway.h"
#include "gateway/line/line_scan.h"
#include "host/data/poller.h"
#include "host/data/tags.h"

namespace plcconfig {

namespace {

// Marks a value the file left out, so that a reader can tell it from one that was set: 250 with
// unit " ms" gives "250 ms" when set and "250 ms (default)" when it comes from dflt.
std::string Num(const std::optional<unsigned>& v, unsigned dflt, const char* unit = "") {
    return std::to_string(v ? *v : dflt) + unit + (v ? "" : " (default)");
}

// Puts the [poll] limits over the defaults of CompileOptions; a key the file leaves out changes
// nothing. Both poll's plan and serve's scan start here, so a bad max_request is reported in the
// same words by either.
bool Compiling(const Poll& p, plchost::CompileOptions& co, std::string& error) {
    if (p.maxgap) co.maxgap = *p.maxgap;
    if (!p.maxrequest.empty() && !plchost::ParseMaxRequest(p.maxrequest, co, error)) {
        error = "[poll] max_request: " + error;
        return false;
    }
    return true;
}

// The line's tags, with poll's plan of them.
bool LoadTags(const Line& l, std::vector<plchost::Tag>& tags, std::vector<plchost::Request>& plan, const Poll& p,
              std::string& error) {
    // The station id handed to the tag loader is that of the first station listed, or 1 when the
    // line lists none.
    const unsigned first = l.stations.empty() ? 1 : l.stations[0].id;
    std::string why;
    if (!plchost::LoadTagFile(l.tags, first, tags, why)) {
        // A tag file that fails is reported at the place of the tags key in the configuration,
        // followed by the loader's own reason.
        error = l.tagsat.Text() + ": " + why;
        return false;
    }
    plchost::CompileOptions co;
    if (!Compiling(p, co, error)) return false;
    plan = plchost::CompilePlan(tags, co);
    return true;
}

std::string Requests(std::size_t n) { return std::to_string(n) + (n == 1 ? " request" : " requests"); }

// A plan's text under the line, indented.
std::string Indented(const std::string& text, const std::string& indent) {
    // Copies only what ends in a newline, so text must close its last line with one. With an
    // indent of two spaces, "a\nb\n" becomes "  a\n  b\n", and empty text stays empty.
    std::string s;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        s += indent + text.substr(at, nl - at) + "\n";
    return s;
}

std::string Tries(unsigned n) { return std::to_string(n) + (n == 1 ? " try" : " tries"); }

}  // namespace

bool ScanPlan(const Config& c, const Line& l, const std::vector<plchost::Tag>& tags, std::vector<plchost::Request>& plan,
              unsigned& intervalms, std::string& error) {
    // The line's queue carries Modbus requests, so that a client's identical
    // read may ride on the scan's.
    plchost::CompileOptions co;
    if (!Compiling(c.poll, co, error)) return false;
    // The scan has to consist of plain Modbus reads, so block reads are switched off here, after
    // the [poll] keys have been applied.
    co.blockreads = false;
    // Lowers a larger limit to what one Modbus read may carry and leaves a smaller one alone: with
    // a maximum of 125 registers, 200 becomes 125 and 64 stays 64.
    co.maxrequest = std::min(co.maxrequest, plchost::modbus::MAXREADREGS);
    // The limits per station are held apart from the general one and need the same cap. The
    // binding is a reference, so the lowered value is written back into co.
    for (auto& [station, most] : co.stationmax) most = std::min(most, plchost::modbus::MAXREADREGS);
    // The line's own interval goes before that of [poll], and 1000 ms stands in when neither is
    // set. The compiler takes it as the pace before the loop below may lower it.
    intervalms = l.intervalms.value_or(c.poll.intervalms.value_or(1000));
    plan = plchost::CompileClasses(tags, co, intervalms);
    // Tries every request for a Modbus form now, so that one without it is refused here. The
    // action and PDU built are thrown away; only success counts. On false, plan and intervalms may
    // already be filled and must not be used.
    for (const plchost::Request& q : plan) {
        plcgw::Action a;
        std::vector<std::uint8_t> pdu;
        std::string why;
        if (!plcgw::ScanAction(q, a, pdu, why)) {
            error = l.tagsat.Text() + ": " + why;
            return false;
        }
        // Keeps the shortest interval. A request with interval 0 is passed over, and a pace of 0
        // gives way to the first real one. From a pace of 1000, requests at 250 and 5000 leave
        // 250; a request at 5000 alone leaves 1000.
        if (q.intervalms) intervalms = std::min(intervalms ? intervalms : q.intervalms, q.intervalms);
    }
    return true;
}

bool CheckFiles(const Config& c, std::string& error) {
    for (const Line& l : c.lines) {
        if (l.tags.empty()) continue;
        std::vector<plchost::Tag> tags;
        std::vector<plchost::Request> plan;
        unsigned intervalms = 0;
        // The order matters: ScanPlan compiles the tags that LoadTags has just filled, and is not
        // run when loading failed. The plans themselves are dropped, as only the errors are
        // wanted.
        if (!LoadTags(l, tags, plan, c.poll, error) || !ScanPlan(c, l, tags, plan, intervalms, error)) return false;
    }
    if (c.mqtt) {
        for (const auto& [option, value, at] : c.mqtt->options) {
            // Only these four options have their value checked as a file; the others are passed
            // over.
            if (option != "--mqtt-password-file" && option != "--mqtt-ca" && option != "--mqtt-cert" &&
                option != "--mqtt-key")
                continue;
            std::error_code ec;
            // The error code form reports a missing path as false instead of throwing. The regular
            // file test comes first because opening a directory can succeed on some platforms;
            // opening the stream then shows that this process may read the file.
            if (!std::filesystem::is_regular_file(value, ec) || !std::ifstream(value)) {
                error = at.Text() + ": " + value + ": not a readable file";
                return false;
            }
        }
    }
    return true;
}

std::string PlanText(const Config& c) {
    // Default-constructed options supply the numbers for keys left out, so the text follows the
    // gateway and poller when their defaults change.
    const plcgw::LineOptions line{};
    const plcgw::ServerOptions server{};
    const plchost::PollerOptions poller{};
    std::string s = "configuration " + c.file + ": " + std::to_string(c.lines.size()) + " line" +
                    (c.lines.size() == 1 ? "" : "s") + ", " + std::to_string(c.listeners.size()) + " listener" +
                    (c.listeners.size() == 1 ? "" : "s") + "\n";
    for (const Line& l : c.lines) {
        s += "line " + l.name + ": " + plchost::Describe(l.line, l.simstations, !l.settingsgiven) + "\n";
        s += "  reply timeout " +
             (l.timeoutms ? std::to_string(*l.timeoutms) + " ms" : std::string("from the baud rate and the reply (default)")) +
             ", " + (l.tries ? Tries(*l.tries) + " per frame"
                             : Tries(plcgw::GATEWAY_TRIES) + " per frame (serve's default; read and poll make " +
                                   std::to_string(plchost::SessionOptions{}.tries) + ")") +
             "\n";
        // A cache time of 0 and one left out both print as "off"; the other values go through Num
        // and show when they are defaults.
        s += "  queue " + Num(l.queue, line.queuelimit) + ", request deadline " + Num(l.deadlinems, line.deadlinems, " ms") +
             ", offline after " + Num(l.offlineafter, line.offlineafter) + " unanswered, backoff " +
             Num(l.backoffms, line.backoffms, " ms") + ", broadcast wait " + Num(l.broadcastms, line.broadcastms, " ms") +
             ", cache " + (l.cachems && *l.cachems ? std::to_string(*l.cachems) + " ms" : std::string("off")) + "\n";
        // Starts as true when there are no listeners at all, since the note would otherwise appear
        // under every line. A listener reaches a line by serving it alone or by a unit route that
        // names it.
        bool reached = c.listeners.empty();
        for (const Listener& x : c.listeners) {
            reached = reached || x.line == l.name;
            for (const Route& r : x.units) reached = reached || r.line == l.name;
        }
        if (!reached) s += "  note: no listener reaches this line; serve opens it and no client gets to it\n";
        for (const Station& st : l.stations) {
            s += "  station " + std::to_string(st.id) + (st.name.empty() ? "" : " " + st.name) + ": " +
                 (st.timeoutms ? "timeout " + std::to_string(*st.timeoutms) + " ms" : std::string("the line's timeout")) +
                 ", " + (st.tries ? Tries(*st.tries) : std::string("the line's tries")) + "\n";
        }
        if (!l.tags.empty()) {
            // serve scans every line with tags, in Modbus reads; poll reads
            // its line's with block reads where they save frames.
            std::vector<plchost::Tag> tags;
            std::vector<plchost::Request> plan, scan;
            unsigned intervalms = 0;
            std::string error;
            // A failure here becomes part of the text in place of the tag details, and the rest of
            // the plan still prints. CheckFiles is the one that turns it into an error.
            if (LoadTags(l, tags, plan, c.poll, error) && ScanPlan(c, l, tags, scan, intervalms, error)) {
                s += "  tags " + l.tags + ": " + std::to_string(tags.size()) + " tags; serve scans them in " +
                     Requests(scan.size()) + " every " + std::to_string(intervalms) + " ms, poll reads them in " +
                     Requests(plan.size()) + "\n";
                s += "    serve's scan (Modbus reads of at most " + std::to_string(plchost::modbus::MAXREADREGS) +
                     " registers):\n" + Indented(plchost::PlanText(tags, scan), "      ");
                s += "    poll's reads:\n" + Indented(plchost::PlanText(tags, plan), "      ");
            } else {
                s += "  tags " + l.tags + ": " + error + "\n";
            }
            // The edge node is shown only for lines with tags, and only when [mqtt] gives a
            // sparkplug group.
            if (const MqttOption* group = c.mqtt ? c.mqtt->Find("--sparkplug") : nullptr)
                s += "  sparkplug: edge node " + l.Node() + " of group " + group->value + " (spBv1.0/" + group->value +
                     "/NBIRTH/" + l.Node() + ")\n";
        }
    }
    for (const Listener& l : c.listeners) {
        s += std::string("listen ") + (l.kind == ListenKind::modbus_tcp ? "modbus-tcp " : "rtu-tcp ") + l.address + ": ";
        if (!l.line.empty()) {
            s += "line " + l.line;
        } else {
            // Writes a route of one unit without a dash: routes 1 to 10 and 11 to 11 give "units
            // 1-10 to line a, units 11 to line b".
            for (std::size_t i = 0; i < l.units.size(); ++i) {
                const Route& r = l.units[i];
                s += (i ? ", " : "") + std::string("units ") + std::to_string(r.lo) +
                     (r.hi != r.lo ? "-" + std::to_string(r.hi) : "") + " to line " + r.line;
            }
            s += "; other units get exception 0A";
        }
        s += "; ";
        if (l.allow.empty()) {
            s += "every address";
        } else {
            s += "allow";
            for (const std::string& a : l.allow) s += " " + a;
        }
        s += l.readonly ? "; read-only" : "; reads and writes";
        s += "\n";
    }
    // The idle default is held in milliseconds and the file's value in seconds, hence the division
    // by 1000, which drops any fraction.
    s += "serve: status page " + (c.serve.http.empty() ? std::string("off") : "http://" + c.serve.http + "/ (/status.json, /metrics)") +
         "; " + Num(c.serve.maxclients, server.maxclients) + " clients, " +
         Num(c.serve.maxoutstanding, server.maxoutstanding) + " requests in flight each, idle " +
         Num(c.serve.idles, server.idlems / 1000, " s") + "\n";
    // Without a line in [poll], a configuration's only line is taken; with several the choice
    // stays open and the text points to --line.
    const std::string pollline = !c.poll.line.empty() ? c.poll.line : c.lines.size() == 1 ? c.lines[0].name : "";
    s += "poll: line " + (pollline.empty() ? std::string("given with --line") : pollline) + ", every " +
         Num(c.poll.intervalms, 1000, " ms") + ", backoff " + Num(c.poll.backoffms, poller.backoffms, " ms") + " after " +
         Num(c.poll.backoffafter, poller.backoffafter) + " failures\n";
    if (c.mqtt) {
        s += "mqtt:";
        // A flag has an empty value and prints as its name alone. For the password option the
        // value is the file's path, and that is what appears.
        for (const MqttOption& o : c.mqtt->options) s += " " + o.option + (o.value.empty() ? "" : " " + o.value);
        s += "\n";
    }
    return s;
}

nlohmann::ordered_json PlanJson(const Config& c) {
    using J = nlohmann::ordered_json;
    const plcgw::LineOptions line{};
    const plcgw::ServerOptions server{};
    const plchost::PollerOptions poller{};
    // Null marks a value that was left out and has no fixed number to stand in for it, such as a
    // reply timeout or a station's own tries.
    auto opt = [](const std::optional<unsigned>& v) { return v ? J(*v) : J(nullptr); };
    J j;
    j["file"] = c.file;
    J lines = J::array();
    for (const Line& l : c.lines) {
        J x;
        x["name"] = l.name;
        J t;
        const plchost::LineKind kind = l.line.kind;
        t["kind"] = kind == plchost::LineKind::serial ? "serial" : kind == plchost::LineKind::rtutcp ? "tcp" : "sim";
        // The one address field holds a device or a network address depending on the kind, so it
        // goes out under a different key for each.
        if (kind == plchost::LineKind::serial) t["device"] = l.line.address;
        if (kind == plchost::LineKind::rtutcp) t["address"] = l.line.address;
        if (kind == plchost::LineKind::sim) t["stations"] = l.simstations;
        t["baud"] = l.line.settings.baud;
        // Wrapped in a string because the JSON library would write a bare char as a number.
        t["parity"] = std::string(1, l.line.settings.parity);
        t["stop"] = l.line.settings.stop;
        t["rs485"] = l.line.serial.rs485;
        t["rts_toggle"] = l.line.serial.rtsToggle;
        t["rts_delay_before_us"] = l.line.serial.rtsDelayBeforeUs;
        t["rts_delay_after_us"] = l.line.serial.rtsDelayAfterUs;
        t["echo"] = l.line.serial.echo;
        x["transport"] = t;
        x["timeout_ms"] = opt(l.timeoutms);
        x["retries"] = l.tries.value_or(plcgw::GATEWAY_TRIES);  // as serve makes them
        x["queue"] = l.queue.value_or(line.queuelimit);
        x["request_deadline_ms"] = l.deadlinems.value_or(line.deadlinems);
        x["offline_after"] = l.offlineafter.value_or(line.offlineafter);
        x["backoff_ms"] = l.backoffms.value_or(line.backoffms);
        x["broadcast_wait_ms"] = l.broadcastms.value_or(line.broadcastms);
        x["cache_ms"] = l.cachems.value_or(line.cachems);
        J st = J::array();
        for (const Station& s : l.stations)
            st.push_back({{"id", s.id}, {"name", s.name}, {"timeout_ms", opt(s.timeoutms)}, {"retries", opt(s.tries)}});
        x["stations"] = st;
        // Stays null both for a line without tags and for one whose tags fail to load or compile;
        // the error text is not passed on.
        x["tags"] = nullptr;
        if (!l.tags.empty()) {
            std::vector<plchost::Tag> tags;
            std::vector<plchost::Request> plan;
            std::string error;
            std::vector<plchost::Request> scan;
            unsigned intervalms = 0;
            if (LoadTags(l, tags, plan, c.poll, error) && ScanPlan(c, l, tags, scan, intervalms, error))
                x["tags"] = {{"file", l.tags},
                             {"tags", tags.size()},
                             {"requests", plan.size()},
                             {"serve", {{"requests", scan.size()}, {"interval_ms", intervalms}}}};
        }
        const MqttOption* group = c.mqtt ? c.mqtt->Find("--sparkplug") : nullptr;
        x["sparkplug_node"] = group && !l.tags.empty() ? J(l.Node()) : J(nullptr);
        lines.push_back(x);
    }
    j["lines"] = lines;
    J listeners = J::array();
    for (const Listener& l : c.listeners) {
        J x;
        x["kind"] = l.kind == ListenKind::modbus_tcp ? "modbus-tcp" : "rtu-tcp";
        x["address"] = l.address;
        x["line"] = l.line.empty() ? J(nullptr) : J(l.line);
        J units = J::array();
        for (const Route& r : l.units) units.push_back({{"first", r.lo}, {"last", r.hi}, {"line", r.line}});
        x["units"] = units;
        x["allow"] = l.allow;
        x["read_only"] = l.readonly;
        listeners.push_back(x);
    }
    j["listeners"] = listeners;
    j["serve"] = {{"http", c.serve.http.empty() ? J(nullptr) : J(c.serve.http)},
                  {"max_clients", c.serve.maxclients.value_or(server.maxclients)},
                  {"max_outstanding", c.serve.maxoutstanding.value_or(server.maxoutstanding)},
                  {"idle_s", c.serve.idles.value_or(server.idlems / 1000)}};
    j["poll"] = {{"line", c.poll.line.empty() ? J(nullptr) : J(c.poll.line)},
                 {"interval_ms", c.poll.intervalms.value_or(1000)},
                 {"backoff_ms", c.poll.backoffms.value_or(poller.backoffms)},
                 {"backoff_after", c.poll.backoffafter.value_or(poller.backoffafter)}};
    J m = nullptr;
    if (c.mqtt) {
        // Made an object before the loop so that an [mqtt] table without options gives {} and
        // stays distinct from null, which means no table.
        m = J::object();
        // The keys are the option names with their dashes, and a flag's empty value becomes true.
        // An option that occurs twice keeps the later value.
        for (const MqttOption& o : c.mqtt->options) m[o.option] = o.value.empty() ? J(true) : J(o.value);
    }
    j["mqtt"] = m;
    return j;
}

}  // namespace plcconfig
