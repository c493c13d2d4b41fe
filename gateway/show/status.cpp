/*
 * Turns one Snapshot into the status JSON and into a complete HTML page. Both forms read the same
 * table of counters and the same merged list of stations, so a counter or a station state is
 * worded in one place for the two. The tags part of each line comes from PlantJson and PlantHtml.
 * Nothing here touches live state: the functions work on the copy passed in, and the HTML carries
 * a script that fetches the page again to stay current.
 */
#include "status.h"

#include "history.h"
#include "plant_status.h"

#include <algorithm>
#include <cstdio>

#include "host/data/values.h"
#include "host/line/transport.h"

#include <nlohmann/json.hpp>

namespace plcgw {

namespace {

// Keeps the fraction: 1500 microseconds give 1.5.
double Ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

// The counters in the order both forms show them.
struct Field {
    const char* name;
    // A pointer to the member, so the same entry reads the gateway's totals as well as one line's
    // counters. The name is the JSON key and, behind "c-", the id of the table's cell, so changing
    // it changes both for whoever reads them.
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
    {"deadline_dropped", &Counters::deadline, "requests not carried out: their deadline passed in the queue (answered 0B)"},
    {"unreachable", &Counters::unreachable,
     "of those, answered 0B at once: the line time queued ahead of them was more than their deadline left"},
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


// The word does three jobs: the JSON's state, the text on the page and a class in the style sheet.
// A new word needs a matching style rule.
const char* LineStateName(LineState s) { return s == LineState::open ? "open" : "down"; }

nlohmann::ordered_json CountersJson(const Counters& c) {
    nlohmann::ordered_json j;
    for (const Field& f : FIELDS) j[f.name] = c.*f.member;
    return j;
}

// nlohmann::json turns a braced list of pairs that each begin with a string into an object, not an
// array of arrays. The other braced values here rely on the same rule.
nlohmann::ordered_json LatencyJson(std::uint64_t p50, std::uint64_t p90, std::uint64_t p99, std::size_t samples) {
    return {{"p50", Ms(p50)}, {"p90", Ms(p90)}, {"p99", Ms(p99)}, {"samples", samples}};
}

// A station as the page shows it. Its own state only while its line is
// open: a station behind a line that is down answers nobody, whatever it
// did last, so it is shown as the line's state. A station the
// configuration names but no client has asked for yet is shown as such,
// never as online.
struct ShownStation {
    StationHealth health;  // zero counters for a station not asked yet
    std::string name;      // the configuration's, or none
    bool asked = false;
    bool linedown = false;
    const char* state = "not_asked";  // the class and the JSON's state
    std::string note;                 // the words in the table
};

// Merges the stations the line has health entries for with those the configuration names, then
// gives each its shown state. A configured station that was also asked keeps its counters and
// gains its name; one that was not asked is added with zero counters; one that was asked but is
// not configured stays, with an empty name. With 7 asked and 3 and 7 configured, the result is 3
// "not asked yet" and 7 in its own state.
std::vector<ShownStation> Stations(const LineSnapshot& l) {
    std::vector<ShownStation> out;
    for (const StationHealth& h : l.stations) {
        ShownStation st;
        st.health = h;
        st.asked = true;
        out.push_back(std::move(st));
    }
    for (const auto& [id, name] : l.configured) {
        auto it = std::find_if(out.begin(), out.end(), [id = id](const ShownStation& st) { return st.health.station == id; });
        if (it == out.end()) {
            ShownStation st;
            st.health.station = static_cast<std::uint8_t>(id);
            // Growing the vector invalidates older iterators, so the one insert returns is taken
            // for setting the name below.
            it = out.insert(out.end(), std::move(st));
        }
        it->name = name;
    }
    // Entries were added in two passes, so they are put in station order here; the tiles, the
    // table and the JSON all keep this order.
    std::sort(out.begin(), out.end(),
              [](const ShownStation& a, const ShownStation& b) { return a.health.station < b.health.station; });
    for (ShownStation& st : out) {
        // The order of the cases matters: a line that is down wins over both others, so even a
        // station not asked yet reads "line down". In the second case the state keeps its default,
        // not_asked, and only the words are set.
        st.linedown = l.state == LineState::down;
        if (st.linedown) {
            st.state = LineStateName(l.state);
            st.note = "line down";
        } else if (!st.asked) {
            st.note = "not asked yet";
        } else {
            st.state = StationStateName(st.health.state);
            st.note = st.state;
        }
    }
    return out;
}

// A station without a name gives null, so the JSON member is there in either case.
nlohmann::ordered_json NameJson(const std::string& name) {
    return name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
}

}  // namespace

// Builds the whole answer in an ordered_json, which keeps members in the order they are added, so
// the statements below also fix the order a reader sees. Times are converted from microseconds on
// the way: seconds for uptime and error times, milliseconds for latencies and ages.
std::string StatusJson(const Snapshot& s) {
    nlohmann::ordered_json j;
    j["listen"] = s.listeners;
    j["readonly"] = s.readonly;
    j["uptime_s"] = static_cast<double>(s.uptime) / 1e6;
    j["counters"] = CountersJson(s.counters);
    j["clients"] = {{"connected", s.clients}, {"limit", s.clientlimit}};
    j["latency_ms"] = LatencyJson(s.p50, s.p90, s.p99, s.samples);
    j["trace_dropped"] = s.tracedropped;
    // The last reload of the configuration: when, whether it was done, what
    // it did or why it was refused; null before the first.
    if (s.reloads.lastunixms)
        j["reload"] = {{"at_ms", s.reloads.lastunixms}, {"ok", s.reloads.lastok}, {"said", s.reloads.last},
                       {"ok_total", s.reloads.ok}, {"refused_total", s.reloads.refused}};
    else
        j["reload"] = nullptr;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const LineSnapshot& l : s.lines) {
        nlohmann::ordered_json lj;
        lj["name"] = l.name;
        lj["state"] = LineStateName(l.state);
        lj["open"] = l.state == LineState::open;
        lj["error"] = l.error;
        lj["queue"] = {{"depth", l.queuedepth}, {"max", l.queuemax}, {"limit", l.queuelimit}};
        // The times are unsigned, so a start that is not before now would wrap to a huge number;
        // it gives 0 instead. With now at 5000000 and busysince at 4750000 the value is 250 ms. An
        // idle line gives 0 as well, and the heartbeat's age below has the same guard.
        lj["busy_ms"] = l.busy && s.now > l.busysince ? Ms(s.now - l.busysince) : 0.0;
        lj["heartbeat_age_ms"] = s.now > l.heartbeat ? Ms(s.now - l.heartbeat) : 0.0;
        lj["counters"] = CountersJson(l.counters);
        lj["latency_ms"] = LatencyJson(l.p50, l.p90, l.p99, l.samples);
        nlohmann::ordered_json st = nlohmann::ordered_json::array();
        // The state given here is the shown one, so a station behind a line that is down reads
        // "down" in the JSON too, while its counters stay its own.
        for (const ShownStation& shown : Stations(l)) {
            const StationHealth& h = shown.health;
            st.push_back({{"station", h.station},
                          {"name", NameJson(shown.name)},
                          {"state", shown.state},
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
        }
        lj["stations"] = st;
        // Adds its members straight to the line's object, so it has to run before the object is
        // copied into the array.
        PlantJson(l, lj);
        lines.push_back(lj);
    }
    j["lines"] = lines;
    nlohmann::ordered_json e = nlohmann::ordered_json::array();
    // The time counts from the gateway's start, not from the calendar: 2500000 microseconds give
    // 2.5.
    for (const ErrorEntry& x : s.errors) e.push_back({{"at_s", static_cast<double>(x.at) / 1e6}, {"text", x.text}});
    j["errors"] = e;
    return plchost::JsonText(j);
}

namespace {

// The page's look: system fonts only, nothing fetched from elsewhere.
constexpr const char* STYLE =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,'DejaVu Sans',sans-serif;margin:0;background:#f3f4f6;"
    "color:#111827;font-size:14px}"
    "header{background:#1f2937;color:#f9fafb;padding:12px 24px;display:flex;gap:28px;align-items:baseline;flex-wrap:wrap}"
    "header h1{font-size:20px;margin:0}header .k{color:#9ca3af;margin-right:4px}"
    "main{padding:16px 24px}h2{font-size:16px;margin:20px 0 8px}h3{font-size:14px;margin:0 0 6px}"
    ".card{background:#fff;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.12);padding:12px 16px;margin-bottom:12px}"
    ".lines{display:flex;gap:12px;flex-wrap:wrap}.lines .card{min-width:320px;flex:1}"
    ".badge{display:inline-block;border-radius:10px;padding:1px 10px;font-weight:600;font-size:12px;color:#fff}"
    "span.badge,span.tile{color:#fff}.badge.open,.tile.online{background:#16a34a}.badge.down,.tile.offline{background:#dc2626}"
    ".tile.failing{background:#ea580c}.tile.unknown,.tile.not_asked{background:#9ca3af}.tile.down{background:#6b7280}"
    ".facts{color:#4b5563;margin:6px 0 8px}.facts b{color:#111827}"
    ".tiles{display:flex;gap:6px;flex-wrap:wrap}"
    ".tile{color:#fff;border-radius:6px;padding:4px 8px;min-width:64px;text-align:center;line-height:1.2}"
    ".tile b{display:block;font-size:16px}.tile small{font-size:11px}.tile i{display:block;font-style:normal;font-size:11px}"
    ".charts{display:flex;gap:10px;flex-wrap:wrap;align-items:flex-start}.charts h3{width:100%}"
    "svg.chart{background:#fff;border:1px solid #e5e7eb;border-radius:6px}"
    "svg .ct{font:600 12px sans-serif;fill:#111827}svg .cu,svg .cl,svg .cx,svg .cy{font:10px sans-serif;fill:#6b7280}"
    "svg .cy{text-anchor:end}svg .gr{stroke:#e5e7eb}svg .ax{stroke:#9ca3af}"
    "table{border-collapse:collapse;background:#fff}td,th{border:1px solid #e5e7eb;padding:3px 8px;text-align:left}"
    "th{background:#f9fafb;font-weight:600}td.n{text-align:right;font-family:ui-monospace,'DejaVu Sans Mono',monospace}"
    ".offline,.down,.failing{color:#b91c1c;font-weight:600}.online,.open{color:#15803d}.unknown,.not_asked{color:#6b7280}"
    "details{margin-top:12px}summary{cursor:pointer;font-weight:600}ol{margin:4px 0}"
    "body.unrenewed main{opacity:.45}#renewal{color:#b91c1c;font-weight:600}";

// The page renews itself in place: it fetches itself again and swaps in the
// new header and main, so that the values change under the reader's eyes
// without a reload (scroll position and the open details kept), and the
// server renders the page in one place only. A renewal that fails or takes
// more than 5 s is said at the top and greys the page out: numbers that
// stopped moving are never shown as live. Without a script the page
// reloads itself every 5 s instead.
constexpr const char* RENEW =
    "(function(){var every=2000,last=new Date();"
    "function say(text){var e=document.getElementById('renewal');if(e)e.textContent=text;}"
    "function renew(){var c=new AbortController(),t=setTimeout(function(){c.abort();},5000);"
    "fetch(location.pathname,{cache:'no-store',signal:c.signal}).then(function(r){"
    "if(!r.ok)throw new Error('HTTP '+r.status);return r.text();}).then(function(text){"
    "var d=new DOMParser().parseFromString(text,'text/html'),h=d.querySelector('header'),m=d.querySelector('main');"
    "if(!h||!m)throw new Error('not a status page');"
    "var open=[].map.call(document.querySelectorAll('details'),function(e){return e.open;});"
    "document.querySelector('header').innerHTML=h.innerHTML;document.querySelector('main').innerHTML=m.innerHTML;"
    "[].forEach.call(document.querySelectorAll('details'),function(e,i){if(i<open.length)e.open=open[i];});"
    "document.body.classList.remove('unrenewed');last=new Date();"
    "}).catch(function(e){document.body.classList.add('unrenewed');"
    "say(' \\u2014 not renewed since '+last.toLocaleTimeString()+': '+(e.name==='AbortError'?'no answer in 5 s':e.message));"
    "}).finally(function(){clearTimeout(t);setTimeout(renew,every);});}"
    "setTimeout(renew,every);})();";

// A station's tile: its number, its name and its state, "never answered"
// when it was asked and has not answered once, whatever the line thinks of
// it yet.
std::string Tile(const std::string& id, const ShownStation& shown) {
    // The tile may say more than the stations table: a station that was asked, has no answer on
    // record and is not yet offline reads "never answered" here, while its row shows the plain
    // state. Only the words change; the colour still follows the shown state. A line that is down
    // and a station not asked yet keep their own notes.
    const StationHealth& st = shown.health;
    const bool neveranswered =
        shown.asked && !shown.linedown && st.lastanswer == 0 && st.state != StationState::offline;
    const std::string note = neveranswered ? "never answered" : shown.note;
    // The ids carry "-tile" because the table's row for the same station uses the bare id: for s7
    // the tile is s7-tile and its name s7-tile-name, next to the row s7 and its cell s7-name. The
    // counts are in the title, so they show on hovering.
    return "<span class=\"tile " + std::string(shown.state) + "\" id=\"" + id + "-tile\" title=\"" +
           std::to_string(st.requests) + " requests, " + std::to_string(st.answers) + " answers, " +
           std::to_string(st.noanswer) + " unanswered\"><b>" + std::to_string(st.station) + "</b>" +
           (shown.name.empty() ? "" : "<i id=\"" + id + "-tile-name\">" + HtmlEscape(shown.name) + "</i>") + "<small id=\"" +
           id + "-tile-note\">" + note + "</small></span>";
}

// Shows the two largest units that fit and cuts off the rest without rounding: 90061 s is "1d 1h",
// 3661 s is "1h 1m", 59 s is "0m 59s". The casts match %llu on platforms where std::uint64_t is a
// plain unsigned long.
std::string Duration(std::uint64_t us) {
    const std::uint64_t s = us / 1000000;
    char b[64];
    if (s >= 86400) std::snprintf(b, sizeof b, "%llud %lluh", (unsigned long long)(s / 86400), (unsigned long long)(s % 86400 / 3600));
    else if (s >= 3600) std::snprintf(b, sizeof b, "%lluh %llum", (unsigned long long)(s / 3600), (unsigned long long)(s % 3600 / 60));
    else std::snprintf(b, sizeof b, "%llum %llus", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
    return b;
}

}  // namespace

// Writes the page from top to bottom into one string. Names, listeners and error texts pass
// through HtmlEscape; numbers and the fixed state words do not. The charts go in as they are, so
// the caller must hand over finished markup, or an empty string to leave that section out.
std::string StatusHtml(const Snapshot& s, const std::string& charts) {
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"
                    "<meta name=\"viewport\" content=\"width=device-width\"><title>plcrtu serve</title><style>";
    h += STYLE;
    h += "</style><script>";
    // The script fetches the page's own path and wants both a header and a main in what comes
    // back, so neither may be dropped from this function. The notice span lies inside main: a
    // successful swap replaces it with the new, empty one and so clears an old failure text. The
    // next fetch is set 2 s after the last has ended, so two never overlap. Open details are
    // restored by position, which relies on their order staying the same between renewals.
    h += RENEW;
    h += "</script></head><body>\n<header><h1>plcrtu serve</h1>";
    unsigned open = 0;
    for (const LineSnapshot& l : s.lines) open += l.state == LineState::open ? 1 : 0;
    h += "<span><span class=\"k\">lines open</span><b id=\"lines-open\">" + std::to_string(open) + " of " +
         std::to_string(s.lines.size()) + "</b></span>";
    h += "<span><span class=\"k\">clients</span><b>" + std::to_string(s.clients) + "</b></span>";
    h += "<span><span class=\"k\">requests</span><b>" + std::to_string(s.counters.requests) + "</b></span>";
    h += "<span><span class=\"k\">up</span><b>" + Duration(s.uptime) + "</b></span>";
    h += s.readonly ? "<span><b>read-only</b></span>" : "";
    h += "</header>\n<main>\n<p class=\"facts\">Listening: ";
    for (std::size_t i = 0; i < s.listeners.size(); ++i) h += (i ? ", " : "") + HtmlEscape(s.listeners[i]);
    h += ". As JSON: <a href=\"/status.json\">/status.json</a>; for Prometheus: <a href=\"/metrics\">/metrics</a>. "
         "This page renews itself every 2 s<span id=\"renewal\"></span>.</p>\n";

    // Each line and its stations at a glance.
    char b[320];
    h += "<div class=\"lines\">\n";
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const LineSnapshot& l = s.lines[i];
        // The id is the line's position in the snapshot, not its name, so it needs no escaping but
        // moves when the order of the lines changes. PlantHtml gets it even when there is one
        // line, so the tags table is then line0-tags although the stations use short ids.
        const std::string id = "line" + std::to_string(i);
        const char* state = LineStateName(l.state);
        h += "<div class=\"card\" id=\"" + id + "-card\"><h3>" + HtmlEscape(l.name) + " <span class=\"badge " + state +
             "\" id=\"" + id + "-badge\">" + state + "</span></h3>";
        // The buffer has a fixed size and snprintf cuts what does not fit, so only numbers go
        // through it here. Names and errors, whose length is open, are appended as strings.
        std::snprintf(b, sizeof b,
                      "<div class=\"facts\">queue <b>%u</b> (deepest %u of %u) &middot; p50 <b>%.1f ms</b> &middot; "
                      "p99 <b>%.1f ms</b> &middot; %llu requests</div>",
                      l.queuedepth, l.queuemax, l.queuelimit, Ms(l.p50), Ms(l.p99), l.counters.requests);
        h += b;
        if (!l.error.empty()) h += "<div class=\"facts down\">" + HtmlEscape(l.error) + "</div>";
        h += "<div class=\"tiles\">";
        // Must follow the same rule as the prefix in the stations table below, or a tile and its
        // row no longer share a station id. With a second line configured, s7 of the first becomes
        // line0-s7.
        const std::string prefix = s.lines.size() > 1 ? id + "-" : "";
        const std::vector<ShownStation> stations = Stations(l);
        for (const ShownStation& st : stations) h += Tile(prefix + "s" + std::to_string(st.health.station), st);
        // Shown when the line has neither an asked nor a configured station; a configured one
        // already has a tile.
        if (stations.empty()) h += "<span class=\"facts\">no station asked for yet</span>";
        h += "</div>" + PlantHtml(l, id) + "</div>\n";
    }
    h += "</div>\n";
    if (!charts.empty()) h += "<h2>The last minutes</h2>\n<div class=\"card\">" + charts + "</div>\n";

    h += "<h2>Lines</h2>\n<table id=\"lines\"><tr><th>line</th><th>state</th><th>queue</th><th>deepest</th>"
         "<th>limit</th><th>p50 (ms)</th><th>p99 (ms)</th><th>why down</th></tr>\n";
    // The row takes the bare line id, and its cells add a suffix; the card above uses -card and
    // -badge, so the two sets do not collide.
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const LineSnapshot& l = s.lines[i];
        const std::string id = "line" + std::to_string(i);
        const char* state = LineStateName(l.state);
        h += "<tr id=\"" + id + "\"><td id=\"" + id + "-name\">" + HtmlEscape(l.name) + "</td><td class=\"" + state +
             "\" id=\"" + id + "-state\">" + state + "</td>";
        std::snprintf(b, sizeof b,
                      "<td class=\"n\" id=\"%s-q-depth\">%u</td><td class=\"n\">%u</td><td class=\"n\">%u</td>"
                      "<td class=\"n\">%.3f</td><td class=\"n\">%.3f</td>",
                      id.c_str(), l.queuedepth, l.queuemax, l.queuelimit, Ms(l.p50), Ms(l.p99));
        h += b;
        h += "<td>" + HtmlEscape(l.error) + "</td></tr>\n";
    }
    h += "</table>\n";

    h += "<h2>Stations</h2>\n<table id=\"stations\"><tr><th>line</th><th>station</th><th>name</th><th>state</th><th>requests</th>"
         "<th>answers</th><th>exceptions</th><th>no answer</th><th>answered 0B while offline</th>"
         "<th>failures in a row</th><th>backoff (ms)</th></tr>\n";
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const LineSnapshot& l = s.lines[i];
        // One line keeps the short ids (s7); several are told apart (line1-s7).
        const std::string prefix = s.lines.size() > 1 ? "line" + std::to_string(i) + "-" : "";
        for (const ShownStation& shown : Stations(l)) {
            const StationHealth& st = shown.health;
            const std::string id = prefix + "s" + std::to_string(st.station);
            // The class takes the state and the cell the note, which differ for some stations:
            // class not_asked with "not asked yet", class down with "line down".
            h += "<tr id=\"" + id + "\"><td>" + HtmlEscape(l.name) + "</td><td class=\"n\">" + std::to_string(st.station) +
                 "</td><td id=\"" + id + "-name\">" + HtmlEscape(shown.name) + "</td><td class=\"" + shown.state +
                 "\" id=\"" + id + "-state\">" + shown.note + "</td><td class=\"n\" id=\"" +
                 id + "-requests\">" + std::to_string(st.requests) + "</td><td class=\"n\" id=\"" + id + "-answers\">" +
                 std::to_string(st.answers) + "</td><td class=\"n\">" + std::to_string(st.exceptions) +
                 "</td><td class=\"n\" id=\"" + id + "-no_answer\">" + std::to_string(st.noanswer) +
                 "</td><td class=\"n\">" + std::to_string(st.skipped) + "</td><td class=\"n\">" +
                 std::to_string(st.consecutive) + "</td><td class=\"n\">" + std::to_string(st.backoffms) + "</td></tr>\n";
        }
    }
    h += "</table>\n";

    // The row is left open here and closed by the next snprintf, so the two pieces must stay
    // together and in this order.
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

    h += "<details open><summary>Counters</summary>\n<table id=\"counters\"><tr><th>counter</th><th>value</th>"
         "<th>meaning</th></tr>\n";
    // These are the gateway's totals; a line's own counters are given in full in the JSON alone.
    for (const Field& f : FIELDS)
        h += std::string("<tr><td>") + f.name + "</td><td class=\"n\" id=\"c-" + f.name + "\">" +
             std::to_string(s.counters.*f.member) + "</td><td>" + f.meaning + "</td></tr>\n";
    h += "</table></details>\n";

    h += "<h2>Last errors</h2>\n<div class=\"card\"><ol id=\"errors\">\n";
    for (const ErrorEntry& e : s.errors) {
        // The time is formatted apart from the text, since an error may be longer than the buffer.
        // 2500000 microseconds read "2.500 s: ", counted from the gateway's start.
        std::snprintf(b, sizeof b, "%.3f s: ", static_cast<double>(e.at) / 1e6);
        h += "<li>" + std::string(b) + HtmlEscape(e.text) + "</li>\n";
    }
    if (s.errors.empty()) h += "<li class=\"online\">none</li>\n";
    h += "</ol></div>\n</main></body></html>\n";
    return h;
}

}  // namespace plcgw
