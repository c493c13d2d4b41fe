#include "host/data/tags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "host/modbus.h"
#include "host/data/numbers.h"

namespace plchost {

namespace {

constexpr const char* columns[] = {"name",  "station",     "element",  "type",     "order",   "scale", "offset",
                                   "unit",  "description", "interval", "deadband", "writable"};
enum Column { NAME, STATION, ELEMENT, TYPE, ORDER, SCALE, OFFSET, UNIT, DESCRIPTION, INTERVAL, DEADBAND, WRITABLE, COLUMNS };

std::string ColumnNames() {
    std::string s;
    for (const char* c : columns) s += (s.empty() ? "" : " ") + std::string(c);
    return s;
}

constexpr unsigned MAXINTERVALMS = 86400000;

// The north columns: interval (ms), deadband (a number, or a percent),
// writable (yes/no). Empty fields keep the defaults.
bool ParseNorthColumns(const std::string& interval, const std::string& deadband, const std::string& writable,
                       Tag& tag, std::string& error);

std::string Trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// One CSV row: fields split at commas, a field in double quotes may hold
// commas and doubled quotes.
bool SplitRow(const std::string& line, std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    std::string f;
    bool quoted = false, wasquoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') f += '"', ++i;
            else if (c == '"') quoted = false;
            else f += c;
        } else if (c == '"' && Trim(f).empty()) {
            quoted = wasquoted = true;
            f.clear();
        } else if (c == ',') {
            fields.push_back(wasquoted ? f : Trim(f));
            f.clear();
            wasquoted = false;
        } else {
            f += c;
        }
    }
    if (quoted) {
        error = "a quoted field is not closed";
        return false;
    }
    fields.push_back(wasquoted ? f : Trim(f));
    return true;
}

bool ParseDouble(const std::string& s, double& v) { return ParseReal(s, v); }

bool ParseCount(const std::string& s, unsigned long max, unsigned long& v) {
    unsigned long long n = 0;
    if (!ParseDecimal(s, max, n)) return false;
    v = static_cast<unsigned long>(n);
    return true;
}

bool ValidName(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

bool ParseNorthColumns(const std::string& interval, const std::string& deadband, const std::string& writable,
                       Tag& tag, std::string& error) {
    if (!interval.empty()) {
        unsigned long ms = 0;
        if (!ParseCount(interval, MAXINTERVALMS, ms) || ms < 1) {
            error = "bad interval '" + interval + "': milliseconds from 1 to " + std::to_string(MAXINTERVALMS);
            return false;
        }
        tag.intervalms = static_cast<unsigned>(ms);
    }
    if (!deadband.empty()) {
        std::string d = deadband;
        tag.deadbandpercent = d.back() == '%';
        if (tag.deadbandpercent) d = Trim(d.substr(0, d.size() - 1));
        if (!ParseDouble(d, tag.deadband) || !std::isfinite(tag.deadband) || tag.deadband < 0) {
            error = "bad deadband '" + deadband + "': a number 0 or more, or a percent such as 2%";
            return false;
        }
        tag.hasdeadband = true;
    }
    static const std::pair<const char*, bool> answers[] = {{"yes", true},  {"true", true},   {"1", true},
                                                           {"no", false},  {"false", false}, {"0", false}};
    if (!writable.empty()) {
        std::string w = writable;
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto it = std::find_if(std::begin(answers), std::end(answers), [&](const auto& a) { return w == a.first; });
        if (it == std::end(answers)) {
            error = "bad writable '" + writable + "': yes or no";
            return false;
        }
        tag.writable = it->second;
    }
    if ((tag.hasdeadband) && (tag.format.type == ValueType::str) && tag.deadband != 0) {
        error = "a string changes or does not: its deadband can only be 0";
        return false;
    }
    return true;
}

}  // namespace

const char* RequestKindName(RequestKind k) {
    switch (k) {
    case RequestKind::words: return "read";
    case RequestKind::bits: return "read";
    case RequestKind::block: return "block-read";
    }
    return "?";
}

unsigned CompileOptions::MaxFor(unsigned station) const {
    const auto it = stationmax.find(station);
    return std::min(it == stationmax.end() ? maxrequest : it->second, MAXREAD);
}

bool ParseMaxRequest(const std::string& text, CompileOptions& options, std::string& error) {
    std::stringstream ss(text);
    std::string item;
    bool any = false;
    while (std::getline(ss, item, ',')) {
        any = true;
        const std::size_t eq = item.find('=');
        unsigned long station = 0, n = 0;
        const std::string num = eq == std::string::npos ? item : item.substr(eq + 1);
        if (eq != std::string::npos &&
            (!ParseCount(item.substr(0, eq), modbus::STATION_MAX, station) || station < modbus::STATION_MIN)) {
            error = "bad station in '" + item + "': expected 1 to 247, e.g. 2=32";
            return false;
        }
        if (!ParseCount(num, MAXREAD, n) || n < 1) {
            error = "bad request size in '" + item + "': expected 1 to 125 registers";
            return false;
        }
        if (eq == std::string::npos) options.maxrequest = static_cast<unsigned>(n);
        else options.stationmax[static_cast<unsigned>(station)] = static_cast<unsigned>(n);
    }
    if (!any) {
        error = "empty request size: expected e.g. 32 or 2=32,5=16";
        return false;
    }
    return true;
}

bool CheckTag(const Tag& t, std::string& error) {
    if (t.station < modbus::STATION_MIN || t.station > modbus::STATION_MAX) {
        error = "station " + std::to_string(t.station) + " is not 1 to 247";
        return false;
    }
    const bool bit = t.area.kind == AreaKind::bit;
    if (bit != (t.format.type == ValueType::boolean)) {
        error = bit ? std::string(1, t.area.letter) + " is a bit area: its tags are bool"
                    : std::string("bool is for bit areas; ") + t.area.letter + " is a word area (" +
                          ValueTypeNames() + ")";
        return false;
    }
    if (!CheckFormat(t.format, error)) return false;
    if (static_cast<long>(t.element) + static_cast<long>(t.Size()) > 65536) {
        error = t.ElementText() + " " + ValueTypeName(t.format.type) + " runs past element 65535";
        return false;
    }
    return true;
}

bool ParseTagFile(const std::string& text, const std::string& filename, unsigned defaultstation,
                  std::vector<Tag>& tags, std::string& error) {
    tags.clear();
    std::istringstream in(text);
    std::string line;
    int col[COLUMNS];
    std::fill(col, col + COLUMNS, -1);
    bool header = false;
    std::size_t headercolumns = 0;
    std::set<std::string> names;
    std::vector<std::string> f;
    for (unsigned lineno = 1; std::getline(in, line); ++lineno) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lineno == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // a spreadsheet's BOM
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::string where = filename + ":" + std::to_string(lineno) + ": ";
        if (!SplitRow(line, f, error)) {
            error = where + error;
            return false;
        }
        if (!header) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                std::string h = f[i];
                std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
                const auto it = std::find_if(std::begin(columns), std::end(columns),
                                             [&](const char* c) { return h == c; });
                if (it == std::end(columns)) {
                    error = where + "unknown column '" + f[i] + "' (columns: " + ColumnNames() + ")";
                    return false;
                }
                int& c = col[it - std::begin(columns)];
                if (c >= 0) {
                    error = where + "column '" + f[i] + "' given twice";
                    return false;
                }
                c = static_cast<int>(i);
            }
            if (col[NAME] < 0 || col[ELEMENT] < 0) {
                error = where + "the header row needs at least the columns name and element";
                return false;
            }
            header = true;
            headercolumns = f.size();
            continue;
        }
        auto field = [&](Column c) -> std::string {
            return col[c] >= 0 && static_cast<std::size_t>(col[c]) < f.size() ? f[static_cast<std::size_t>(col[c])]
                                                                                : std::string();
        };
        if (f.size() > headercolumns) {
            error = where + std::to_string(f.size()) + " fields, more than the header's columns";
            return false;
        }
        Tag tag;
        tag.line = lineno;
        tag.name = field(NAME);
        if (!ValidName(tag.name)) {
            error = where + "bad tag name '" + tag.name + "': letters, digits, _ - and . only";
            return false;
        }
        if (!names.insert(tag.name).second) {
            error = where + "tag name '" + tag.name + "' is used twice";
            return false;
        }
        const std::string w = where + tag.name + ": ";
        tag.station = defaultstation;
        if (!field(STATION).empty()) {
            unsigned long st;
            if (!ParseCount(field(STATION), modbus::STATION_MAX, st) || st < modbus::STATION_MIN) {
                error = w + "bad station '" + field(STATION) + "': expected 1 to 247";
                return false;
            }
            tag.station = static_cast<unsigned>(st);
        }
        if (!ParseElement(field(ELEMENT), tag.area, tag.element, error)) {
            error = w + error;
            return false;
        }
        std::string type = field(TYPE);
        if (type.empty()) type = tag.area.kind == AreaKind::bit ? "bool" : "u16";
        if (type.compare(0, 4, "str:") == 0) {
            unsigned long n;
            if (!ParseCount(type.substr(4), 250, n) || n < 1) {
                error = w + "bad string length in '" + type + "': str:N with N from 1 to 250 characters";
                return false;
            }
            tag.format.type = ValueType::str;
            tag.format.length = static_cast<unsigned>(n);
        } else if (type == "str" || !ParseValueType(type, tag.format.type)) {
            error = w + "bad type '" + type + "': expected " + ValueTypeNames() + ":N (N characters) or bool";
            return false;
        }
        if (!field(ORDER).empty() && !ParseByteOrder(field(ORDER), tag.format.order)) {
            error = w + "bad order '" + field(ORDER) + "': expected ABCD, CDAB, BADC or DCBA";
            return false;
        }
        if (!field(SCALE).empty() && !ParseDouble(field(SCALE), tag.format.scale)) {
            error = w + "bad scale '" + field(SCALE) + "': expected a number";
            return false;
        }
        if (!field(OFFSET).empty() && !ParseDouble(field(OFFSET), tag.format.offset)) {
            error = w + "bad offset '" + field(OFFSET) + "': expected a number";
            return false;
        }
        tag.unit = field(UNIT);
        tag.description = field(DESCRIPTION);
        if (!ParseNorthColumns(field(INTERVAL), field(DEADBAND), field(WRITABLE), tag, error)) {
            error = w + error;
            return false;
        }
        if (!CheckTag(tag, error)) {
            error = w + error;
            return false;
        }
        tags.push_back(tag);
    }
    if (!header) {
        error = filename + ": no header row (columns: " + ColumnNames() + ")";
        return false;
    }
    if (tags.empty()) {
        error = filename + ": no tags";
        return false;
    }
    return true;
}

bool LoadTagFile(const std::string& path, unsigned defaultstation, std::vector<Tag>& tags, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open tag file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ParseTagFile(ss.str(), path, defaultstation, tags, error);
}

namespace {

// A run of tags of one station and area, read as one.
struct Run {
    std::int32_t start = 0, end = 0;  // elements [start, end)
    std::vector<std::size_t> tags;
};

}  // namespace

std::vector<Request> CompilePlan(const std::vector<Tag>& tags, const CompileOptions& options) {
    std::vector<std::size_t> order(tags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Tag &x = tags[a], &y = tags[b];
        if (x.station != y.station) return x.station < y.station;
        if (x.area.letter != y.area.letter) return x.area.letter < y.area.letter;
        return x.element < y.element;
    });

    std::vector<Request> plan;
    for (std::size_t i = 0; i < order.size();) {
        const Tag& first = tags[order[i]];
        const bool bits = first.area.kind == AreaKind::bit;
        const unsigned max = options.MaxFor(first.station);
        // Bit reads come in groups of 16 from the run's first element; the
        // gap and the maximum count in groups, as they cost 2 bytes each.
        const std::int32_t unit = bits ? 16 : 1;
        std::vector<Run> runs;
        for (; i < order.size() && tags[order[i]].station == first.station &&
               tags[order[i]].area.letter == first.area.letter;
             ++i) {
            const Tag& t = tags[order[i]];
            const std::int32_t end = t.element + static_cast<std::int32_t>(t.Size());
            if (!runs.empty()) {
                Run& r = runs.back();
                const std::int32_t units = (std::max(end, r.end) - r.start + unit - 1) / unit;
                const std::int32_t gap = t.element >= r.end ? (t.element - r.end) / unit : 0;
                if (gap <= static_cast<std::int32_t>(options.maxgap) && units <= static_cast<std::int32_t>(max)) {
                    r.end = std::max(end, bits ? r.start + units * unit : end);
                    r.tags.push_back(order[i]);
                    continue;
                }
            }
            Run r;
            r.start = t.element;
            r.end = bits ? t.element + unit : end;
            r.tags.push_back(order[i]);
            runs.push_back(r);
        }
        for (std::size_t k = 0; k < runs.size();) {
            Request q;
            q.station = first.station;
            q.area = first.area;
            q.element = runs[k].start;
            q.kind = bits ? RequestKind::bits : RequestKind::words;
            std::size_t last = k;
            // A station that takes reads of no more than 32 or so registers
            // may still be served one block read (its frames of 32) instead of
            // several word reads, when that costs no more frames.
            if (!bits && options.blockreads && max >= BLOCKFRAMEWORDS) {
                for (std::size_t j = k + 1; j < runs.size(); ++j) {
                    const std::int32_t span = runs[j].end - runs[k].start;
                    const std::int32_t gap = runs[j].start - runs[j - 1].end;
                    const std::int32_t perframe = BLOCKFRAMEWORDS;
                    const auto frames = static_cast<std::size_t>((span + perframe - 1) / perframe);
                    if (gap > static_cast<std::int32_t>(options.maxgap) || span > static_cast<std::int32_t>(BLOCKREADMAX) ||
                        frames > j - k + 1)
                        break;
                    last = j;
                }
            }
            if (last > k) q.kind = RequestKind::block;
            const std::int32_t end = runs[last].end;
            q.count = static_cast<unsigned>((end - q.element + unit - 1) / unit);
            for (std::size_t j = k; j <= last; ++j) q.tags.insert(q.tags.end(), runs[j].tags.begin(), runs[j].tags.end());
            plan.push_back(q);
            k = last + 1;
        }
    }
    return plan;
}

std::vector<Request> CompileClasses(const std::vector<Tag>& tags, const CompileOptions& options, unsigned defaultms) {
    std::map<unsigned, std::vector<std::size_t>> classes;
    for (std::size_t i = 0; i < tags.size(); ++i) classes[tags[i].intervalms].push_back(i);
    if (classes.size() == 1 && classes.begin()->first == 0) return CompilePlan(tags, options);
    if (classes.count(0) && defaultms) {
        std::vector<std::size_t>& d = classes[defaultms];
        d.insert(d.end(), classes[0].begin(), classes[0].end());
        std::sort(d.begin(), d.end());
        classes.erase(0);
    }
    std::vector<Request> plan;
    for (const auto& c : classes) {
        std::vector<Tag> some;
        for (std::size_t i : c.second) some.push_back(tags[i]);
        for (Request q : CompilePlan(some, options)) {
            for (std::size_t& i : q.tags) i = c.second[i];
            q.intervalms = c.first;
            plan.push_back(q);
        }
    }
    return plan;
}

}  // namespace plchost
