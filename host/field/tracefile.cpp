/*
 * Reads a trace file line by line into records, checking each JSON object before it is kept.
 * Direction and bytes are required; the other fields fall back to the defaults of TraceRecord. The
 * first bad line ends the read with an error that starts with its place, and the records taken
 * before it stay in the vector.
 */
#include "host/field/tracefile.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/data/textfile.h"

namespace plchost {

namespace {

constexpr std::size_t MAX_LINE = 4096;  // a 256-byte frame in hex and its fields fit many times over

bool HexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    // -1 means no digit is pending; 0 could not, being a digit itself. "3c" gives 3 << 4 | 12 =
    // 60.
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            if (high >= 0) return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit left over fails, so "013" is refused, while empty text passes as zero bytes.
    return high < 0;
}

}  // namespace

bool ReadTraceFile(const std::string& path, std::vector<TraceRecord>& records, std::string& error) {
    records.clear();
    TextFile in("trace file", TextLimits{MAX_TRACE_BYTES, MAX_LINE});
    if (!in.Open(path, error)) return false;
    std::string line;
    while (in.Next(line, error)) {
        const std::string where = in.Where();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (records.size() >= MAX_TRACE_RECORDS) {
            error = where + "more than " + std::to_string(MAX_TRACE_RECORDS) + " frames";
            return false;
        }
        // The false turns parse exceptions off, so bad JSON comes back as a discarded value.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            error = where + "not a JSON object";
            return false;
        }
        TraceRecord r;
        const auto dir = j.find("direction");
        const auto bytes = j.find("bytes");
        if (dir == j.end() || !dir->is_string() || (*dir != "sent" && *dir != "received")) {
            error = where + "no \"direction\" of \"sent\" or \"received\"";
            return false;
        }
        r.sent = *dir == "sent";
        if (bytes == j.end() || !bytes->is_string() || !HexBytes(bytes->get<std::string>(), r.bytes)) {
            error = where + "no \"bytes\" as hex, e.g. \"01 03 00 64\"";
            return false;
        }
        const auto t = j.find("time");
        if (t != j.end() && t->is_number()) r.time = t->get<double>();
        const auto gap = j.find("gap");
        if (gap != j.end() && gap->is_number()) r.gap = gap->get<double>();
        const auto verdict = j.find("verdict");
        // A missing or non-string verdict is ignored, but a string must be one ParseVerdict knows.
        if (verdict != j.end() && verdict->is_string() && !ParseVerdict(verdict->get<std::string>(), r.verdict)) {
            error = where + "unknown verdict \"" + Excerpt(verdict->get<std::string>()) + "\"";
            return false;
        }
        const auto note = j.find("note");
        if (note != j.end() && note->is_string()) r.note = note->get<std::string>();
        records.push_back(std::move(r));
    }
    // Next ends the loop both at the end of the file and on a failure; only the error text tells
    // them apart.
    return error.empty();
}

}  // namespace plchost
