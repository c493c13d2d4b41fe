/*
 * Renders the tags scanned on one line, and the state of their north, in two forms: members added
 * to the line's JSON object, and a table with a facts row above it for the line's card. Both take
 * the same LineSnapshot, add nothing when the line is not scanned, and look up each tag's station
 * through one helper.
 */
#include "plant_status.h"

#include <cstdio>

#include "history.h"

namespace plcgw {

namespace {

// The station's state as the line's queue knows it.
std::string StationOf(const LineSnapshot& l, unsigned station) {
    // A tag may name a station the line holds no health entry for; it then reads as unknown. The
    // state is the station's own and is not replaced when the line itself is down.
    for (const StationHealth& h : l.stations)
        if (h.station == station) return StationStateName(h.state);
    return StationStateName(StationState::unknown);
}

}  // namespace

void PlantJson(const LineSnapshot& l, nlohmann::ordered_json& line) {
    if (!l.scanned) return;
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    for (const TagRow& t : l.tags) {
        nlohmann::ordered_json j;
        j["name"] = t.name;
        j["station"] = t.station;
        // An empty value becomes null unless its quality is good, so a reader can tell "nothing
        // read" from a text that really is empty.
        j["value"] = t.value.empty() && t.quality != "good" ? nlohmann::ordered_json() : nlohmann::ordered_json(t.value);
        j["unit"] = t.unit;
        j["quality"] = t.quality;
        // A negative age marks a tag without one: null here, "-" in the table.
        j["age_ms"] = t.agems < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(t.agems);
        j["station_state"] = StationOf(l, t.station);
        if (!t.error.empty()) j["error"] = t.error;
        tags.push_back(j);
    }
    line["tags"] = tags;
    if (!l.north.on) {
        line["north"] = nullptr;
        return;
    }
    line["north"] = {{"connected", l.north.connected}, {"published", l.north.published},
                     {"waiting", l.north.waiting},     {"dropped", l.north.dropped},
                     {"refused", l.north.refused}};
}

std::string PlantHtml(const LineSnapshot& l, const std::string& id) {
    if (!l.scanned) return "";
    std::string h;
    if (l.north.on) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "<div class=\"facts\" id=\"%s-north\">north <b class=\"%s\">%s</b> &middot; %llu published "
                      "&middot; %llu waiting &middot; %llu dropped &middot; %llu refused</div>",
                      id.c_str(), l.north.connected ? "online" : "offline",
                      l.north.connected ? "connected" : "not connected", l.north.published, l.north.waiting,
                      l.north.dropped, l.north.refused);
        h += b;
    }
    h += "<table id=\"" + id + "-tags\"><tr><th>tag</th><th>value</th><th>unit</th><th>quality</th><th>age (s)</th>"
         "<th>station</th></tr>\n";
    for (std::size_t i = 0; i < l.tags.size(); ++i) {
        const TagRow& t = l.tags[i];
        const std::string tid = id + "-t" + std::to_string(i);
        char age[32] = "-";
        if (t.agems >= 0) std::snprintf(age, sizeof age, "%.1f", static_cast<double>(t.agems) / 1000.0);
        // These are class names from the status page's style sheet, not words shown to the reader.
        // Good maps to online, stale to failing, and any other quality to offline; the cell's text
        // stays the quality itself.
        const std::string quality = t.quality == "good" ? "online" : t.quality == "stale" ? "failing" : "offline";
        h += "<tr id=\"" + tid + "\"><td>" + HtmlEscape(t.name) + "</td><td class=\"n\" id=\"" + tid + "-value\">" +
             HtmlEscape(t.value) + "</td><td>" + HtmlEscape(t.unit) + "</td><td class=\"" + quality + "\" title=\"" +
             HtmlEscape(t.error) + "\">" + HtmlEscape(t.quality) + "</td><td class=\"n\">" + age + "</td><td>" +
             std::to_string(t.station) + " " + StationOf(l, t.station) + "</td></tr>\n";
    }
    h += "</table>";
    return h;
}

}  // namespace plcgw
