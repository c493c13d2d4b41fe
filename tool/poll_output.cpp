/*
 * Turns poll results into text: a statistics summary, and one scan as a JSON record, a CSV row or
 * an aligned table. The functions keep no state and do no output of their own; each builds a
 * string from its arguments and returns it. The three record formats walk the tags by index and
 * take the reading at the same index, so a scan result must hold at least as many readings as
 * there are tags, in the same order. They share one station filter, and the CSV header must be
 * made with the same tags and station as its rows.
 */
#include "poll_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "host/data/textfile.h"
#include "host/data/values.h"

namespace plctool {

using namespace plchost;

namespace {

std::string Ms(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", ms);
    return b;
}

// Station 0 is no filter: every tag passes.
bool Selected(const Tag& t, unsigned station) { return station == 0 || t.station == station; }

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    // A quote inside the field is doubled, so say "hi" becomes "say ""hi""" with the outer quotes
    // added.
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string StatsText(const PollStats& s) {
    std::ostringstream os;
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.1f", s.LossPercent());
    os << "--- poll statistics ---\n"
       << s.polls << (s.polls == 1 ? " poll" : " polls") << " in " << s.scans << (s.scans == 1 ? " scan" : " scans")
       << ", " << s.answers << (s.answers == 1 ? " answer" : " answers") << ", " << s.Errors()
       << (s.Errors() == 1 ? " error" : " errors") << " (timeout " << s.errors[ERR_TIMEOUT] << ", CRC "
       << s.errors[ERR_CRC] << ", exception " << s.errors[ERR_EXCEPTION] << ", other station "
       << s.errors[ERR_OTHERSTATION] << ", other " << s.errors[ERR_OTHER] << "), " << loss << "% loss\n";
    // Without an answer there is no minimum, average or maximum to show, so dashes take the place
    // of numbers.
    if (s.answers)
        os << "response time min/avg/max = " << Ms(s.minms) << "/" << Ms(s.AvgMs()) << "/" << Ms(s.maxms) << " ms\n";
    else
        os << "response time min/avg/max = -/-/- ms (no answers)\n";
    if (s.skipped) os << s.skipped << (s.skipped == 1 ? " request" : " requests") << " not sent: station in backoff\n";
    if (s.linefailures) {
        char down[32];
        std::snprintf(down, sizeof down, "%.1f", s.downms / 1000.0);
        os << "line: " << s.linefailures << (s.linefailures == 1 ? " failure, " : " failures, ") << s.reconnects
           << (s.reconnects == 1 ? " reconnect" : " reconnects") << " (down " << down << " s), " << s.linedown
           << (s.linedown == 1 ? " request" : " requests") << " not sent while it was down\n";
    }
    // The count of scans leaves out the one broken off, so after 4 whole scans this names scan 5.
    if (s.interrupted) os << "stopped during scan " << s.scans + 1 << ": that scan is not counted\n";
    return os.str();
}

// Each selected tag goes into either values or errors, keyed by its name; of two tags with one
// name in the same object, the later overwrites the earlier. A station other than 0 narrows both
// the tags and the station reports, and is itself written to the record.
std::string RecordJson(const std::vector<Tag>& tags, const ScanResult& r, unsigned station) {
    nlohmann::ordered_json j;
    j["time"] = IsoTime(r.unixms);
    j["poll"] = r.scan;
    if (station) j["station"] = station;
    // Rounds to three decimals as a number, not a text: 12.34567 becomes 12346 / 1000 = 12.346.
    j["ms"] = std::round(r.ms * 1000) / 1000;
    nlohmann::ordered_json values = nlohmann::ordered_json::object(), errors = nlohmann::ordered_json::object(),
                           stations = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (!Selected(tags[i], station)) continue;
        if (r.readings[i].ok()) values[tags[i].name] = JsonValue(tags[i].format, r.readings[i].value);
        else errors[tags[i].name] = r.readings[i].error.text;
    }
    for (const StationReport& s : r.stations) {
        if (station && s.station != station) continue;
        nlohmann::ordered_json st;
        st["state"] = StationStateName(s.state);
        st["failures"] = s.failures;
        if (s.state == StationState::backoff) st["retry_ms"] = s.retryms;
        stations[std::to_string(s.station)] = st;
    }
    // Set even when empty, so a reader finds all three objects in every record.
    j["values"] = values;
    j["errors"] = errors;
    j["stations"] = stations;
    return JsonText(j);
}

std::string RecordCsvHeader(const std::vector<Tag>& tags, unsigned station) {
    std::string s = station ? "time,poll,station" : "time,poll";
    for (const Tag& t : tags)
        if (Selected(t, station)) s += "," + CsvField(t.name);
    return s + ",errors\n";
}

std::string RecordCsv(const std::vector<Tag>& tags, const ScanResult& r, unsigned station) {
    std::string s = IsoTime(r.unixms) + "," + std::to_string(r.scan);
    if (station) s += "," + std::to_string(station);
    std::string errors;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (!Selected(tags[i], station)) continue;
        // The comma comes before the reading is looked at, so a failed tag leaves an empty cell
        // and later values stay under their own headings. In scan 7, with a = 5 and b failed, the
        // row goes on after the time as 7,5,,b: and the error's text.
        s += ",";
        if (r.readings[i].ok()) s += CsvField(Printable(FormatValue(tags[i].format, r.readings[i].value)));
        else errors += (errors.empty() ? "" : "; ") + tags[i].name + ": " + r.readings[i].error.text;
    }
    return s + "," + CsvField(errors) + "\n";
}

std::string RecordTable(const std::vector<Tag>& tags, const ScanResult& r, unsigned station, bool rawwords) {
    std::ostringstream os;
    os << "poll " << r.scan << "  " << IsoTime(r.unixms) << "  " << Ms(r.ms) << " ms";
    if (station) os << "  station " << station;
    os << "\n";
    // Rows of cells, then columns padded to their widest cell; the last cell
    // of a row is never padded, so an error message runs on freely.
    std::vector<std::vector<std::string>> rows;
    // The heading is the longest row a table can have; its cell count tells below which rows are
    // short.
    if (rawwords) rows.push_back({"element", "value", "hex", "signed"});
    else rows.push_back({"name", "station", "element", "type", "value", "unit"});
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        if (!Selected(t, station)) continue;
        const TagReading& g = r.readings[i];
        const std::string value = g.ok() ? Printable(FormatValue(t.format, g.value)) : "error: " + g.error.text;
        if (rawwords) {
            std::vector<std::string> row{t.name, value};
            // Only an unscaled u16 is still the register's plain word, so other types stop after
            // the value. 65535 gives 0xFFFF and, read as two's complement, -1.
            if (g.ok() && t.format.type == ValueType::u16 && !t.format.Scaled()) {
                const auto w = static_cast<unsigned>(g.value.number);
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%04X", w);
                row.push_back(hex);
                row.push_back(std::to_string(static_cast<std::int16_t>(w)));
            }
            rows.push_back(row);
            continue;
        }
        std::string type = ValueTypeName(t.format.type);
        if (t.format.type == ValueType::str) type += ":" + std::to_string(t.format.length);
        std::vector<std::string> row{t.name, std::to_string(t.station), t.ElementText(), type, value};
        if (g.ok() && !t.unit.empty()) row.push_back(t.unit);
        rows.push_back(row);
    }
    // The heading is measured in full, so each column has a width even when every row below is
    // short.
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            // A short row's last cell (an error, a value without a unit) runs on.
            if (c + 1 == row.size() && row.size() < rows[0].size()) break;
            if (width.size() <= c) width.resize(c + 1, 0);
            width[c] = std::max(width[c], row[c].size());
        }
    // Numbers (station, value, hex, signed) to the right, words to the left.
    auto right = [&](std::size_t c) { return rawwords ? c > 0 : c == 1; };
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Widths are unsigned: an error longer than its column must give 0 here, for the plain
            // subtraction would wrap round to a huge pad.
            const std::size_t pad = c < width.size() && width[c] > row[c].size() ? width[c] - row[c].size() : 0;
            if (c) line += "  ";
            if (right(c)) line += std::string(pad, ' ') + row[c];
            else line += row[c] + std::string(pad, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        os << line << "\n";
    }
    for (const StationReport& s : r.stations) {
        // Stations in any other state add no line below the table.
        if ((station && s.station != station) || s.state != StationState::backoff) continue;
        char b[160];
        std::snprintf(b, sizeof b, "station %u: in backoff after %u failed requests, next try in %.1f s\n", s.station,
                      s.failures, s.retryms / 1000.0);
        os << b;
    }
    return os.str();
}

}  // namespace plctool
