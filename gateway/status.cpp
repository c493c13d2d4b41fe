/*
 * Renders one Snapshot as text in two forms, a JSON object and an HTML page. Both are built from
 * the snapshot alone: no lock is taken and no clock is read, and ages are measured against the
 * snapshot's own now. FIELDS drives the counter lists of both forms, and LineStateName and Shown
 * supply the state words for both. The small helpers convert units and escape text on the way.
 */
#include "status.h"

#include <cstdio>

#include "host/line/transport.h"

#include <nlohmann/json.hpp>

namespace plcgw {

namespace {

// Keeps the fraction: 1500 becomes 1.5.
double Ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

// Builds a new string from single input characters, so the ampersand that a replacement brings in
// is not escaped again. Single quotes pass unchanged, so an attribute holding this text needs
// double quotes.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// The counters in the order both forms show them.
struct Field {
    // Serves as the JSON key and, after "c-", as the HTML id, so a rename changes what readers of
    // both forms look up.
    const char* name;
    // A pointer to member, so one table can read the snapshot's own counters as well as those of a
    // line.
    unsigned long long Counters::*member;
    // Goes into the page without Escape, so it must not hold characters that HTML treats as
    // markup.
    const char* meaning;
};
// A row added here appears in the JSON counters of the gateway and of each line, and in the HTML
// table, with no other change.
constexpr Field FIELDS[] = {
    {"requests", &Counters::requests, "requests received from clients"},
    {"answers", &Counters::answers, "normal answers sent back"},
    {"exceptions", &Counters::exceptions, "exception answers, the controllers' and the gateway's"},
    {"gateway_exceptions", &Counters::gateway, "exceptions the gateway decided (01 03 06 0A 0B)"},
    {"busy", &Counters::busy, "exception 06: the queue was full"},
    {"broadcasts", &Counters::broadcasts, "unit 0 writes sent with no answer awaited"},
    {"dropped", &Counters::dropped, "requests not carried out: their client had gone"},
    {"deadline_dropped", &Counters::deadline, "requests not carried out: their deadline passed in the queue (answered 0B)"},
    {"offline_answered", &Counters::offline, "requests answered 0B at once: their station was offline"},
    {"coalesced", &Counters::coalesced, "reads answered from another client's identical read on the line"},
    {"cached", &Counters::cached, "reads answered from a read at most --cache-ms old"},
    {"frames", &Counters::frames, "frames sent on the line"},
    {"tries", &Counters::tries, "tries on the line, retries included"},
    {"timeouts", &Counters::timeouts, "tries that got no whole answer in time"},
    {"crc_errors", &Counters::crcerrors, "answers with a bad CRC"},
    {"other_station", &Counters::otherstation, "answers from another station, discarded"},
    {"bad_replies", &Counters::badreply, "answers with a wrong function, byte count or echo"},
    {"line_failures", &Counters::linefailures, "times the line failed"},
    {"reopens", &Counters::reopens, "tries to reopen the line"},
    {"connections", &Counters::connections, "client connections accepted"},
    {"refused", &Counters::refused, "connections refused (--allow, too many)"},
    {"bad_headers", &Counters::badheader, "connections closed for a malformed MBAP header"},
    {"idle_closed", &Counters::idleclosed, "connections closed for idling or not reading"},
};


// The word is also the CSS class on the page. A state other than open reads as down.
const char* LineStateName(LineState s) { return s == LineState::open ? "open" : "down"; }

// ordered_json keeps the keys in the order of FIELDS; plain nlohmann::json would sort them by
// name.
nlohmann::ordered_json CountersJson(const Counters& c) {
    nlohmann::ordered_json j;
    for (const Field& f : FIELDS) j[f.name] = c.*f.member;
    return j;
}

// The library turns a list made up of pairs that start with a string into an object, so this gives
// one object with four keys.
nlohmann::ordered_json LatencyJson(std::uint64_t p50, std::uint64_t p90, std::uint64_t p99, std::size_t samples) {
    return {{"p50", Ms(p50)}, {"p90", Ms(p90)}, {"p99", Ms(p99)}, {"samples", samples}};
}

// A station's state as shown: green "online" only for one whose last
// exchange was answered.
const char* Shown(const StationHealth& h) { return StationStateName(h.state); }

}  // namespace

std::string StatusJson(const Snapshot& s) {
    nlohmann::ordered_json j;
    j["listen"] = s.listeners;
    j["readonly"] = s.readonly;
    j["uptime_s"] = static_cast<double>(s.uptime) / 1e6;
    j["counters"] = CountersJson(s.counters);
    j["clients"] = {{"connected", s.clients}, {"limit", s.clientlimit}};
    j["latency_ms"] = LatencyJson(s.p50, s.p90, s.p99, s.samples);
    j["trace_dropped"] = s.tracedropped;
    // Starts as an explicit array so that a snapshot without lines gives an empty array and not
    // null.
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const LineSnapshot& l : s.lines) {
        nlohmann::ordered_json lj;
        lj["name"] = l.name;
        lj["state"] = LineStateName(l.state);
        lj["open"] = l.state == LineState::open;
        lj["error"] = l.error;
        lj["queue"] = {{"depth", l.queuedepth}, {"max", l.queuemax}, {"limit", l.queuelimit}};
        // Zero when the line is idle or busysince is not before now: Ms takes an unsigned value,
        // so a negative difference would come out huge. With now 5000000 and busysince 4750000 the
        // result is 250.
        lj["busy_ms"] = l.busy && s.now > l.busysince ? Ms(s.now - l.busysince) : 0.0;
        // A heartbeat stamped after the snapshot's now counts as age zero, for the same reason.
        lj["heartbeat_age_ms"] = s.now > l.heartbeat ? Ms(s.now - l.heartbeat) : 0.0;
        lj["counters"] = CountersJson(l.counters);
        lj["latency_ms"] = LatencyJson(l.p50, l.p90, l.p99, l.samples);
        nlohmann::ordered_json st = nlohmann::ordered_json::array();
        for (const StationHealth& h : l.stations)
            st.push_back({{"station", h.station},
                          {"state", Shown(h)},
                          {"requests", h.requests},
                          {"answers", h.answers},
                          {"exceptions", h.exceptions},
                          {"no_answer", h.noanswer},
                          {"skipped", h.skipped},
                          {"deadline_dropped", h.deadline},
                          {"coalesced", h.coalesced},
                          {"cached", h.cached},
                          {"consecutive_failures", h.consecutive},
                          {"backoff_ms", h.backoffms}});
        lj["stations"] = st;
        lines.push_back(lj);
    }
    j["lines"] = lines;
    nlohmann::ordered_json e = nlohmann::ordered_json::array();
    // The time is in microseconds, so 2500000 is shown as 2.5. Entries keep the snapshot's order.
    for (const ErrorEntry& x : s.errors) e.push_back({{"at_s", static_cast<double>(x.at) / 1e6}, {"text", x.text}});
    j["errors"] = e;
    // Without arguments dump writes compact text on one line, and it throws type_error for a
    // string that is not valid UTF-8.
    return j.dump();
}

// Appends the page piece by piece. Listeners, line names and error texts pass through Escape;
// state words, FIELDS entries and numbers go in directly.
std::string StatusHtml(const Snapshot& s) {
    // The page reloads itself every 5 seconds. The class names in the style match the state words,
    // so a new state stays uncoloured until it is added here.
    std::string h =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
        "<title>plcrtu serve</title><style>body{font-family:sans-serif;margin:1.5em}"
        "table{border-collapse:collapse;margin-bottom:1em}td,th{border:1px solid #bbb;padding:2px 8px;text-align:left}"
        "td.n{text-align:right;font-family:monospace}.offline,.down,.failing{color:#b00;font-weight:bold}"
        ".online,.open{color:#070}.unknown{color:#777}</style></head><body>\n";
    h += "<h1>plcrtu serve</h1>\n<p>";
    h += s.readonly ? "Read-only. " : "";
    h += "Listening: ";
    // The separator goes before each listener but the first, so a single listener leaves no stray
    // comma.
    for (std::size_t i = 0; i < s.listeners.size(); ++i) h += (i ? ", " : "") + Escape(s.listeners[i]);
    h += ". This page as JSON: <a href=\"/status.json\">/status.json</a>.</p>\n";

    h += "<h2>Lines</h2>\n<table id=\"lines\"><tr><th>line</th><th>state</th><th>queue</th><th>deepest</th>"
         "<th>limit</th><th>p50 (ms)</th><th>p99 (ms)</th><th>why down</th></tr>\n";
    // Shared by the snprintf calls below, so each result must be appended before the next call
    // overwrites it. snprintf cuts off what does not fit, so text of unknown length is appended to
    // h directly.
    char b[256];
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const LineSnapshot& l = s.lines[i];
        // Ids come from the line's position, not its name, so reordering s.lines moves them to
        // other lines.
        const std::string id = "line" + std::to_string(i);
        const char* state = LineStateName(l.state);
        h += "<tr id=\"" + id + "\"><td id=\"" + id + "-name\">" + Escape(l.name) + "</td><td class=\"" + state +
             "\" id=\"" + id + "-state\">" + state + "</td>";
        std::snprintf(b, sizeof b,
                      "<td class=\"n\" id=\"%s-q-depth\">%u</td><td class=\"n\">%u</td><td class=\"n\">%u</td>"
                      "<td class=\"n\">%.3f</td><td class=\"n\">%.3f</td>",
                      id.c_str(), l.queuedepth, l.queuemax, l.queuelimit, Ms(l.p50), Ms(l.p99));
        h += b;
        h += "<td>" + Escape(l.error) + "</td></tr>\n";
    }
    h += "</table>\n";

    h += "<h2>Counters</h2>\n<table id=\"counters\"><tr><th>counter</th><th>value</th><th>meaning</th></tr>\n";
    for (const Field& f : FIELDS)
        h += std::string("<tr><td>") + f.name + "</td><td class=\"n\" id=\"c-" + f.name + "\">" +
             std::to_string(s.counters.*f.member) + "</td><td>" + f.meaning + "</td></tr>\n";
    h += "</table>\n";

    // The fixed text here takes 234 of the 256 bytes in b, and two ten-digit numbers bring it to
    // 254. A longer heading would be cut short, which is also why the latency cells need a call of
    // their own.
    std::snprintf(b, sizeof b,
                  "<h2>Clients and latency</h2>\n<table id=\"latency\"><tr><th>clients</th><th>client limit</th>"
                  "<th>latency p50 (ms)</th><th>p90</th><th>p99</th><th>samples</th></tr>\n"
                  "<tr><td class=\"n\" id=\"clients\">%u</td><td class=\"n\" id=\"client-limit\">%u</td>",
                  s.clients, s.clientlimit);
    h += b;
    std::snprintf(b, sizeof b,
                  "<td class=\"n\" id=\"l-p50\">%.3f</td><td class=\"n\" id=\"l-p90\">%.3f</td>"
                  "<td class=\"n\" id=\"l-p99\">%.3f</td><td class=\"n\" id=\"l-samples\">%zu</td></tr></table>\n",
                  Ms(s.p50), Ms(s.p90), Ms(s.p99), s.samples);
    h += b;

    h += "<h2>Stations</h2>\n<table id=\"stations\"><tr><th>line</th><th>station</th><th>state</th><th>requests</th>"
         "<th>answers</th><th>exceptions</th><th>no answer</th><th>answered 0B while offline</th>"
         "<th>failures in a row</th><th>backoff (ms)</th></tr>\n";
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const LineSnapshot& l = s.lines[i];
        // One line keeps the short ids (s7); several are told apart (line1-s7).
        const std::string prefix = s.lines.size() > 1 ? "line" + std::to_string(i) + "-" : "";
        // A line with no stations adds no rows.
        for (const StationHealth& st : l.stations) {
            // station is a uint8_t, which to_string takes as a number and not a character: station
            // 7 on the second of two lines becomes line1-s7.
            const std::string id = prefix + "s" + std::to_string(st.station);
            const char* state = Shown(st);
            h += "<tr id=\"" + id + "\"><td>" + Escape(l.name) + "</td><td class=\"n\">" + std::to_string(st.station) +
                 "</td><td class=\"" + state + "\" id=\"" + id + "-state\">" + state + "</td><td class=\"n\" id=\"" +
                 id + "-requests\">" + std::to_string(st.requests) + "</td><td class=\"n\" id=\"" + id + "-answers\">" +
                 std::to_string(st.answers) + "</td><td class=\"n\">" + std::to_string(st.exceptions) +
                 "</td><td class=\"n\" id=\"" + id + "-no_answer\">" + std::to_string(st.noanswer) +
                 "</td><td class=\"n\">" + std::to_string(st.skipped) + "</td><td class=\"n\">" +
                 std::to_string(st.consecutive) + "</td><td class=\"n\">" + std::to_string(st.backoffms) + "</td></tr>\n";
        }
    }
    h += "</table>\n<h2>Last errors</h2>\n<ol id=\"errors\">\n";
    for (const ErrorEntry& e : s.errors) {
        // Rounds to milliseconds, so an entry at 1234567 reads 1.235 s. Only the time goes through
        // b, so its size does not limit the error text.
        std::snprintf(b, sizeof b, "%.3f s: ", static_cast<double>(e.at) / 1e6);
        h += "<li>" + std::string(b) + Escape(e.text) + "</li>\n";
    }
    h += "</ol>\n</body></html>\n";
    return h;
}

}  // namespace plcgw
