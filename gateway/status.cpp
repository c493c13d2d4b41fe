#include "status.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace plcgw {

namespace {

double Ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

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
    const char* name;
    unsigned long long Counters::*member;
    const char* meaning;
};
constexpr Field FIELDS[] = {
    {"requests", &Counters::requests, "requests received from clients"},
    {"answers", &Counters::answers, "normal answers sent back"},
    {"exceptions", &Counters::exceptions, "exception answers, the controllers' and the gateway's"},
    {"gateway_exceptions", &Counters::gateway, "exceptions the gateway decided (01 03 06 0A 0B)"},
    {"busy", &Counters::busy, "exception 06: the queue was full"},
    {"broadcasts", &Counters::broadcasts, "unit 0 writes sent with no answer awaited"},
    {"dropped", &Counters::dropped, "requests not carried out: their client had gone"},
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

}  // namespace

std::string StatusJson(const Snapshot& s) {
    nlohmann::ordered_json j;
    j["line"] = {{"name", s.line}, {"open", s.lineopen}, {"error", s.lineerror}};
    j["listen"] = s.listeners;
    j["readonly"] = s.readonly;
    j["uptime_s"] = static_cast<double>(s.uptime) / 1e6;
    nlohmann::ordered_json c;
    for (const Field& f : FIELDS) c[f.name] = s.counters.*f.member;
    j["counters"] = c;
    j["clients"] = {{"connected", s.clients}, {"limit", s.clientlimit}};
    j["queue"] = {{"depth", s.queuedepth}, {"max", s.queuemax}, {"limit", s.queuelimit}};
    j["latency_ms"] = {{"p50", Ms(s.p50)}, {"p90", Ms(s.p90)}, {"p99", Ms(s.p99)}, {"samples", s.samples}};
    nlohmann::ordered_json st = nlohmann::ordered_json::array();
    for (const StationHealth& h : s.stations)
        st.push_back({{"station", h.station},
                      {"state", h.offline ? "offline" : "online"},
                      {"requests", h.requests},
                      {"answers", h.answers},
                      {"exceptions", h.exceptions},
                      {"no_answer", h.noanswer},
                      {"skipped", h.skipped},
                      {"consecutive_failures", h.consecutive},
                      {"backoff_ms", h.backoffms}});
    j["stations"] = st;
    nlohmann::ordered_json e = nlohmann::ordered_json::array();
    for (const ErrorEntry& x : s.errors) e.push_back({{"at_s", static_cast<double>(x.at) / 1e6}, {"text", x.text}});
    j["errors"] = e;
    return j.dump();
}

std::string StatusHtml(const Snapshot& s) {
    std::string h =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
        "<title>plcrtu serve</title><style>body{font-family:sans-serif;margin:1.5em}"
        "table{border-collapse:collapse;margin-bottom:1em}td,th{border:1px solid #bbb;padding:2px 8px;text-align:left}"
        "td.n{text-align:right;font-family:monospace}.offline{color:#b00}.online{color:#070}</style></head><body>\n";
    h += "<h1>plcrtu serve</h1>\n<p>Line <b id=\"line\">" + Escape(s.line) + "</b>: <span id=\"line-state\">" +
         std::string(s.lineopen ? "open" : "down") + "</span>";
    if (!s.lineerror.empty()) h += " (" + Escape(s.lineerror) + ")";
    h += s.readonly ? ", read-only" : "";
    h += ". Listening: ";
    for (std::size_t i = 0; i < s.listeners.size(); ++i) h += (i ? ", " : "") + Escape(s.listeners[i]);
    h += ". This page as JSON: <a href=\"/status.json\">/status.json</a>.</p>\n";

    h += "<h2>Counters</h2>\n<table id=\"counters\"><tr><th>counter</th><th>value</th><th>meaning</th></tr>\n";
    for (const Field& f : FIELDS)
        h += std::string("<tr><td>") + f.name + "</td><td class=\"n\" id=\"c-" + f.name + "\">" +
             std::to_string(s.counters.*f.member) + "</td><td>" + f.meaning + "</td></tr>\n";
    h += "</table>\n";

    char b[256];
    std::snprintf(b, sizeof b,
                  "<h2>Queue and latency</h2>\n<table id=\"queue\"><tr><th>queue depth</th><th>deepest</th><th>limit</th>"
                  "<th>clients</th><th>client limit</th></tr>\n<tr><td class=\"n\" id=\"q-depth\">%u</td>"
                  "<td class=\"n\" id=\"q-max\">%u</td><td class=\"n\" id=\"q-limit\">%u</td>",
                  s.queuedepth, s.queuemax, s.queuelimit);
    h += b;
    std::snprintf(b, sizeof b, "<td class=\"n\" id=\"clients\">%u</td><td class=\"n\" id=\"client-limit\">%u</td></tr></table>\n",
                  s.clients, s.clientlimit);
    h += b;
    std::snprintf(b, sizeof b,
                  "<table id=\"latency\"><tr><th>latency p50 (ms)</th><th>p90</th><th>p99</th><th>samples</th></tr>\n"
                  "<tr><td class=\"n\" id=\"l-p50\">%.3f</td><td class=\"n\" id=\"l-p90\">%.3f</td>"
                  "<td class=\"n\" id=\"l-p99\">%.3f</td><td class=\"n\" id=\"l-samples\">%zu</td></tr></table>\n",
                  Ms(s.p50), Ms(s.p90), Ms(s.p99), s.samples);
    h += b;

    h += "<h2>Stations</h2>\n<table id=\"stations\"><tr><th>station</th><th>state</th><th>requests</th><th>answers</th>"
         "<th>exceptions</th><th>no answer</th><th>skipped while offline</th><th>failures in a row</th>"
         "<th>backoff (ms)</th></tr>\n";
    for (const StationHealth& st : s.stations) {
        const std::string id = "s" + std::to_string(st.station);
        const char* state = st.offline ? "offline" : "online";
        h += "<tr id=\"" + id + "\"><td class=\"n\">" + std::to_string(st.station) + "</td><td class=\"" + state +
             "\" id=\"" + id + "-state\">" + state + "</td><td class=\"n\" id=\"" + id + "-requests\">" +
             std::to_string(st.requests) + "</td><td class=\"n\" id=\"" + id + "-answers\">" +
             std::to_string(st.answers) + "</td><td class=\"n\">" + std::to_string(st.exceptions) +
             "</td><td class=\"n\" id=\"" + id + "-no_answer\">" + std::to_string(st.noanswer) +
             "</td><td class=\"n\">" + std::to_string(st.skipped) + "</td><td class=\"n\">" +
             std::to_string(st.consecutive) + "</td><td class=\"n\">" + std::to_string(st.backoffms) + "</td></tr>\n";
    }
    h += "</table>\n<h2>Last errors</h2>\n<ol id=\"errors\">\n";
    for (const ErrorEntry& e : s.errors) {
        std::snprintf(b, sizeof b, "%.3f s: ", static_cast<double>(e.at) / 1e6);
        h += "<li>" + std::string(b) + Escape(e.text) + "</li>\n";
    }
    h += "</ol>\n</body></html>\n";
    return h;
}

}  // namespace plcgw
