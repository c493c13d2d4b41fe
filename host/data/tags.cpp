/*
 * Reads CSV text into checked tags and groups tags into read requests. ParseTagFile takes the
 * column layout from the header, then passes each row's fields to the functions in COLUMN_DEFS,
 * which fill one Tag in a fixed order before it is checked as a whole. CompilePlan sorts positions
 * in the tag list, gathers neighbours into runs and turns runs into requests, which name their
 * tags by index. CompileClasses does this once per scan interval and translates the indexes back.
 * A tag list must therefore keep its order while a plan made from it is in use.
 */
#include "host/data/tags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "host/modbus.h"
#include "host/numbers.h"
#include "host/data/textfile.h"

namespace plchost {

namespace {

// Text of blanks alone gives an empty string. The casts are needed because isspace is undefined
// for a negative char.
std::string Trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// One CSV row: fields split at the separator, a field in double quotes may
// hold the separator and doubled quotes.
bool SplitRow(const std::string& line, char sep, std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    std::string f;
    // quoted is the state between the quotes; wasquoted lasts until the separator, so that blanks
    // written inside quotes are kept while an unquoted field is trimmed.
    bool quoted = false, wasquoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote is tested first and its second half skipped: "5"" pipe" yields 5"
            // pipe. Taken as a closing quote, it would end the quoting too early.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') f += '"', ++i;
            else if (c == '"') quoted = false;
            else f += c;
        } else if (c == '"' && Trim(f).empty()) {
            // A quote opens a quoted field only when nothing but blanks stands before it, and
            // those blanks are dropped. In 3"x5 the quote is an ordinary character.
            quoted = wasquoted = true;
            f.clear();
        } else if (c == sep) {
            fields.push_back(wasquoted ? f : Trim(f));
            f.clear();
            wasquoted = false;
        } else {
            f += c;
        }
    }
    // The caller cuts the text into lines first, so a quoted field cannot run on into the next
    // line.
    if (quoted) {
        error = "a quoted field is not closed";
        return false;
    }
    // No separator follows the last field. Even an empty line yields one empty field, so fields is
    // never empty on success.
    fields.push_back(wasquoted ? f : Trim(f));
    return true;
}

// v keeps its old value when the text is refused.
bool ParseCount(const std::string& s, unsigned long max, unsigned long& v) {
    unsigned long long n = 0;
    if (!ParseDecimal(s, max, n)) return false;
    v = static_cast<unsigned long>(n);
    return true;
}

// Refusing the empty name also makes the name compulsory in each row, since a missing field
// arrives here as an empty string.
bool ValidName(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

// words and bits share one text, so the result does not tell these two kinds apart. The "?" is for
// a value outside the enum.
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
    // A station's own entry replaces maxrequest even when it is larger, and the cap applies to
    // either. With "64,2=32" station 2 gets 32 and station 3 gets 64.
    return std::min(it == stationmax.end() ? maxrequest : it->second, modbus::MAXREADREGS);
}

// Items are applied as they are read: a bad later item leaves the earlier ones in options, and a
// station given twice keeps its last size.
bool ParseMaxRequest(const std::string& text, CompileOptions& options, std::string& error) {
    std::stringstream ss(text);
    std::string item;
    bool any = false;
    while (std::getline(ss, item, ',')) {
        any = true;
        const std::size_t eq = item.find('=');
        unsigned long station = 0, n = 0;
        const std::string num = eq == std::string::npos ? item : item.substr(eq + 1);
        // ParseCount bounds the station from above, so the lower end needs its own test.
        if (eq != std::string::npos &&
            (!ParseCount(item.substr(0, eq), modbus::STATION_MAX, station) || station < modbus::STATION_MIN)) {
            error = "bad station in '" + item + "': expected 1 to 247, e.g. 2=32";
            return false;
        }
        if (!ParseCount(num, modbus::MAXREADREGS, n) || n < 1) {
            error = "bad request size in '" + item + "': expected 1 to 125 registers";
            return false;
        }
        if (eq == std::string::npos) options.maxrequest = static_cast<unsigned>(n);
        else options.stationmax[static_cast<unsigned>(station)] = static_cast<unsigned>(n);
    }
    // Only an empty text yields no item at all; a lone comma yields an empty item, which goes
    // through the checks above.
    if (!any) {
        error = "empty request size: expected e.g. 32 or 2=32,5=16";
        return false;
    }
    return true;
}

bool TagFits(const Tag& t, std::string& error) {
    // A bit tag is read in a group of 16 bits from its own element at worst
    // (the first tag of a run), so the whole group must lie in the area.
    const bool bit = t.area.kind == AreaKind::bit;
    const unsigned long span = bit ? 16 : t.Size();
    std::string why;
    if (ElementsFit(t.area, t.element, span, why)) return true;
    const std::string letter(1, t.area.letter);
    // The highest start from which span elements still fit. If the area's last element were 2047,
    // a bit would give 2047 - 16 + 1 = 2032.
    const std::int32_t last = LastElement(t.area) - static_cast<std::int32_t>(span) + 1;
    if (bit)
        error = t.ElementText() + ": a bit is read in a group of 16 from its element, and " + why +
                "; the last bit a group can start at is " + letter + std::to_string(last);
    else
        error = t.ElementText() + " " + ValueTypeName(t.format.type) + ": " + why;
    return false;
}

namespace {

// All of CheckTag but TagFits.
bool CheckTagFormat(const Tag& t, std::string& error) {
    // These checks stand apart from TagFits because ParseTagFile can keep a tag that fails
    // TagFits, but not one that fails here.
    if (t.station < modbus::STATION_MIN || t.station > modbus::STATION_MAX) {
        error = "station " + std::to_string(t.station) + " is not 1 to 247";
        return false;
    }
    const bool bit = t.area.kind == AreaKind::bit;
    // One comparison refuses both mismatches, a bit area with another type and bool in a word
    // area; the area then decides the message.
    if (bit != (t.format.type == ValueType::boolean)) {
        error = bit ? std::string(1, t.area.letter) + " is a bit area: its tags are bool"
                    : std::string("bool is for bit areas; ") + t.area.letter + " is a word area (" +
                          ValueTypeNames() + ")";
        return false;
    }
    return CheckFormat(t.format, error);
}

}  // namespace

// The order matters: TagFits takes a register tag's size from its format, which has to be accepted
// first.
bool CheckTag(const Tag& t, std::string& error) { return CheckTagFormat(t, error) && TagFits(t, error); }

namespace {

// One day: 24 * 60 * 60 * 1000 ms.
constexpr unsigned long MAXINTERVALMS = 86400000;

// What one row of a tag file is read into: the tag, and what its columns
// need to know of the file.
struct Row {
    // A reference, so the column functions can fill the tag although they get the row as const.
    Tag& tag;
    unsigned defaultstation;
    char separator;
};

// A number in a scale or offset column. A file separated by semicolons is
// written by a spreadsheet in a locale with the decimal comma: "0,1" there
// is 0.1.
bool RowNumber(const Row& row, std::string text, double& v) {
    // Exactly one comma and no point counts as a decimal comma. 1.234,5 and 1,234,5 go to
    // ParseReal unchanged, as does every number in a file separated by commas.
    if (row.separator == ';' && text.find('.') == std::string::npos && std::count(text.begin(), text.end(), ',') == 1)
        text[text.find(',')] = '.';
    return ParseReal(text, v);
}

// The columns a tag file may have, in the order they are applied (a
// column's default may depend on one before it: the type on the element's
// area). Adding a column is a row here and a field of Tag.
struct ColumnDef {
    // Compared with the header's field in lower case, so a capital letter here would match no
    // header.
    const char* name;
    // Also called with an empty field when the row or the header lacks the column, so each
    // function settles its own default or refusal.
    bool (*apply)(const Row& row, const std::string& field, std::string& error);
};

// ParseTagFile refers to two rows by position: name at index 0 and element at index 2. A row
// inserted before them needs those indexes changed too. Type has to follow element for its
// default, and deadband has to follow type, which it tests.
const ColumnDef COLUMN_DEFS[] = {
    {"name",
     [](const Row& r, const std::string& f, std::string& error) {
         r.tag.name = f;
         if (ValidName(f)) return true;
         error = "bad tag name '" + Excerpt(f) + "': letters, digits, _ - and . only";
         return false;
     }},
    {"station",
     [](const Row& r, const std::string& f, std::string& error) {
         r.tag.station = r.defaultstation;
         if (f.empty()) return true;
         unsigned long st = 0;
         if (!ParseCount(f, modbus::STATION_MAX, st) || st < modbus::STATION_MIN) {
             error = "bad station '" + Excerpt(f) + "': expected 1 to 247";
             return false;
         }
         r.tag.station = static_cast<unsigned>(st);
         return true;
     }},
    {"element",
     [](const Row& r, const std::string& f, std::string& error) {
         return ParseElement(f, r.tag.area, r.tag.element, error);
     }},
    {"type",
     [](const Row& r, const std::string& f, std::string& error) {
         std::string type = f;
         // The area is known by now, as element comes earlier in the table.
         if (type.empty()) type = r.tag.area.kind == AreaKind::bit ? "bool" : "u16";
         // str:16 gives type str with length 16; str:0 and str:251 are refused.
         if (type.compare(0, 4, "str:") == 0) {
             unsigned long n = 0;
             if (!ParseCount(type.substr(4), 250, n) || n < 1) {
                 error = "bad string length in '" + Excerpt(type) + "': str:N with N from 1 to 250 characters";
                 return false;
             }
             r.tag.format.type = ValueType::str;
             r.tag.format.length = static_cast<unsigned>(n);
             return true;
         }
         // The first test keeps out a bare str, which carries no length.
         if (type != "str" && ParseValueType(type, r.tag.format.type)) return true;
         error = "bad type '" + Excerpt(type) + "': expected " + ValueTypeNames() + ":N (N characters) or bool";
         return false;
     }},
    {"order",
     [](const Row& r, const std::string& f, std::string& error) {
         // An empty field leaves the order that ValueFormat starts with; scale and offset below
         // work the same way.
         if (f.empty() || ParseByteOrder(f, r.tag.format.order)) return true;
         error = "bad order '" + Excerpt(f) + "': expected ABCD, CDAB, BADC or DCBA";
         return false;
     }},
    {"scale",
     [](const Row& r, const std::string& f, std::string& error) {
         if (f.empty() || RowNumber(r, f, r.tag.format.scale)) return true;
         error = "bad scale '" + Excerpt(f) + "': expected a number";
         return false;
     }},
    {"offset",
     [](const Row& r, const std::string& f, std::string& error) {
         if (f.empty() || RowNumber(r, f, r.tag.format.offset)) return true;
         error = "bad offset '" + Excerpt(f) + "': expected a number";
         return false;
     }},
    {"unit",
     [](const Row& r, const std::string& f, std::string&) {
         r.tag.unit = f;
         return true;
     }},
    {"description",
     [](const Row& r, const std::string& f, std::string&) {
         r.tag.description = f;
         return true;
     }},
    // The north columns: a scan class, a deadband for report by exception,
    // and whether MQTT may write the tag.
    {"interval",
     [](const Row& r, const std::string& f, std::string& error) {
         // An empty field leaves 0, the mark of a tag without an interval. A written 0 is refused,
         // as CompileClasses could not tell the two apart.
         if (f.empty()) return true;
         unsigned long ms = 0;
         if (ParseCount(f, MAXINTERVALMS, ms) && ms >= 1) {
             r.tag.intervalms = static_cast<unsigned>(ms);
             return true;
         }
         error = "bad interval '" + Excerpt(f) + "': milliseconds from 1 to " + std::to_string(MAXINTERVALMS);
         return false;
     }},
    {"deadband",
     [](const Row& r, const std::string& f, std::string& error) {
         if (f.empty()) return true;
         std::string d = f;
         // back() relies on the test for an empty field above. 2% sets the percent flag and leaves
         // 2 to parse; the Trim lets "2 %" pass as well.
         r.tag.deadbandpercent = d.back() == '%';
         if (r.tag.deadbandpercent) d = Trim(d.substr(0, d.size() - 1));
         // NaN needs the isfinite test, because NaN < 0 is false and would let it through.
         if (!RowNumber(r, d, r.tag.deadband) || !std::isfinite(r.tag.deadband) || r.tag.deadband < 0) {
             error = "bad deadband '" + Excerpt(f) + "': a number 0 or more, or a percent such as 2%";
             return false;
         }
         // The type column has been applied by now. A string may still have 0 or 0%.
         if (r.tag.format.type == ValueType::str && r.tag.deadband != 0) {
             error = "a string changes or does not: its deadband can only be 0";
             return false;
         }
         // Tells a written 0 from an empty field, as both leave deadband at 0.
         r.tag.hasdeadband = true;
         return true;
     }},
    {"writable",
     [](const Row& r, const std::string& f, std::string& error) {
         std::string w = f;
         // The lambda takes unsigned char because tolower is undefined for negative char values.
         std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
         // The comma operator stores the value and then returns true for "accepted"; what is
         // returned is not the value of writable. An empty field counts as no.
         if (w.empty() || w == "no" || w == "false" || w == "0") return r.tag.writable = false, true;
         if (w == "yes" || w == "true" || w == "1") return r.tag.writable = true, true;
         error = "bad writable '" + Excerpt(f) + "': yes or no";
         return false;
     }},
};
constexpr std::size_t NCOLUMNS = sizeof COLUMN_DEFS / sizeof COLUMN_DEFS[0];

std::string ColumnNames(const char* between) {
    std::string s;
    for (const ColumnDef& c : COLUMN_DEFS) s += (s.empty() ? "" : between) + std::string(c.name);
    return s;
}

// The separator of a file, from its header row: semicolons when the row
// holds them and no comma.
char Separator(const std::string& header) {
    // A header with both signs, or with neither, is split at commas. The whole row is searched,
    // text in quotes included.
    return header.find(';') != std::string::npos && header.find(',') == std::string::npos ? ';' : ',';
}

}  // namespace

bool ParseTagFile(const std::string& text, const std::string& filename, unsigned defaultstation,
                  std::vector<Tag>& tags, std::string& error, std::vector<std::string>* wrapping) {
    // Rows are appended as they pass, so after a failure tags may hold the rows before the bad
    // one. The result counts only when true is returned.
    tags.clear();
    if (wrapping) wrapping->clear();
    const std::string file = Excerpt(filename, 200);
    std::istringstream in(text);
    std::string line;
    int col[NCOLUMNS];
    // -1 marks a column the header does not name. For the others col holds the field's position in
    // a row, so the file may arrange its columns freely.
    std::fill(col, col + NCOLUMNS, -1);
    // 0 means the header has not been met yet. SplitRow yields at least one field, so the count is
    // above 0 from then on.
    std::size_t headerfields = 0;
    char sep = ',';
    std::set<std::string> names;
    std::vector<std::string> f;
    // Skipped lines are counted too, so the numbers in messages match the text.
    for (unsigned lineno = 1; std::getline(in, line); ++lineno) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // This has to precede the '#' test and the header match, which the three bytes would
        // spoil. LoadTagFile's text arrives without them, but text passed in directly may not.
        if (lineno == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // a spreadsheet's BOM
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::string where = file + ":" + std::to_string(lineno) + ": ";
        // Decided once, from the header, and kept for the rows that follow.
        if (headerfields == 0) sep = Separator(line);
        if (!SplitRow(line, sep, f, error)) {
            error = where + error;
            return false;
        }
        if (headerfields == 0) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                std::string h = f[i];
                std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
                const auto it = std::find_if(std::begin(COLUMN_DEFS), std::end(COLUMN_DEFS),
                                             [&](const ColumnDef& c) { return h == c.name; });
                if (it == std::end(COLUMN_DEFS)) {
                    error = where + "unknown column '" + Excerpt(f[i]) + "' (columns: " + ColumnNames(" ") + ")";
                    if (f.size() == 1 && f[0].find(';') != std::string::npos)
                        error += "; the header mixes commas and semicolons";
                    return false;
                }
                int& c = col[it - std::begin(COLUMN_DEFS)];
                if (c >= 0) {
                    error = where + "column '" + Excerpt(f[i]) + "' given twice";
                    return false;
                }
                c = static_cast<int>(i);
            }
            if (col[0] < 0 || col[2] < 0) {
                error = where + "the header row needs at least the columns name and element";
                return false;
            }
            headerfields = f.size();
            continue;
        }
        // An unquoted separator inside a value shifts the fields after it; in a row that is
        // otherwise complete, this shows as one field too many.
        if (f.size() > headerfields) {
            error = where + "field " + std::to_string(headerfields + 1) + " ('" + Excerpt(f[headerfields]) +
                    "') has no column: the header names " + std::to_string(headerfields);
            return false;
        }
        Tag tag;
        tag.line = lineno;
        const Row row{tag, defaultstation, sep};
        // The loop runs over the table, not over the row's fields: absent columns get their
        // defaults, and the order of application holds however the file arranges its columns.
        for (std::size_t c = 0; c < NCOLUMNS; ++c) {
            const std::size_t at = static_cast<std::size_t>(col[c]);
            // The sign of col[c] is tested first, because -1 converted to size_t is a huge index.
            const std::string field = col[c] >= 0 && at < f.size() ? f[at] : std::string();
            if (!COLUMN_DEFS[c].apply(row, field, error)) {
                // From the second column on the name is known to be valid and helps to find the
                // row; a bad name is quoted in its own message.
                error = where + (c == 0 ? "" : Excerpt(tag.name) + ": ") + error;
                return false;
            }
            // Tested as soon as the name is applied. Names that differ in case count as different.
            if (c == 0 && !names.insert(tag.name).second) {
                error = where + "tag name '" + Excerpt(tag.name) + "' is used twice";
                return false;
            }
        }
        // Area, type and format can be judged together now that each column is in. As in CheckTag,
        // this has to come before TagFits.
        if (!CheckTagFormat(tag, error)) {
            error = where + Excerpt(tag.name) + ": " + error;
            return false;
        }
        if (!TagFits(tag, error)) {
            error = where + Excerpt(tag.name) + ": " + error;
            if (!wrapping) return false;
            // Shown, not refused: the caller only looks at the frames.
            wrapping->push_back(error);
            // The message now lives in wrapping; left in error, it would accompany a successful
            // return.
            error.clear();
        }
        tags.push_back(tag);
    }
    if (headerfields == 0) {
        error = file + ": no header row (" + ColumnNames(",") + ")";
        return false;
    }
    if (tags.empty()) {
        error = file + ": no tags";
        return false;
    }
    return true;
}

bool LoadTagFile(const std::string& path, unsigned defaultstation, std::vector<Tag>& tags, std::string& error,
                 std::vector<std::string>* wrapping) {
    std::string text;
    // ReadTextFile gives one line of text for each line of the file, so the line numbers
    // ParseTagFile reports still match the file.
    if (!ReadTextFile(path, "tag file", TextLimits{MAX_TAG_FILE_BYTES, MAX_TAG_LINE}, text, error)) return false;
    return ParseTagFile(text, path, defaultstation, tags, error, wrapping);
}

namespace {

// A run of tags of one station and area, read as one.
struct Run {
    std::int32_t start = 0, end = 0;  // elements [start, end)
    // Positions in the list given to CompilePlan, in element order.
    std::vector<std::size_t> tags;
};

}  // namespace

std::vector<Request> CompilePlan(const std::vector<Tag>& tags, const CompileOptions& options) {
    // Positions are sorted, not the tags, because requests name their tags by place in the
    // caller's list.
    std::vector<std::size_t> order(tags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so tags on the same element stay in list order and the same input gives the same
    // plan.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Tag &x = tags[a], &y = tags[b];
        if (x.station != y.station) return x.station < y.station;
        if (x.area.letter != y.area.letter) return x.area.letter < y.area.letter;
        return x.element < y.element;
    });

    std::vector<Request> plan;
    // One pass per station and area. The inner loop moves i on, by at least the tag that first
    // refers to.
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
                // The run's size in units if the tag joined it, rounded up. For bits, a run [0,
                // 16) and a tag at 40 give (41 - 0 + 15) / 16 = 3 groups and a gap of (40 - 16) /
                // 16 = 1; if both are within the limits, the run becomes [0, 48).
                const std::int32_t units = (std::max(end, r.end) - r.start + unit - 1) / unit;
                // A tag that starts inside the run has no gap. For registers, a run [100, 104) and
                // a tag of two registers at 110 give a gap of 6 and 12 units.
                const std::int32_t gap = t.element >= r.end ? (t.element - r.end) / unit : 0;
                if (gap <= static_cast<std::int32_t>(options.maxgap) && units <= static_cast<std::int32_t>(max)) {
                    r.end = std::max(end, bits ? r.start + units * unit : end);
                    r.tags.push_back(order[i]);
                    continue;
                }
            }
            Run r;
            r.start = t.element;
            // A bit run starts out as one full group, since bits are read 16 at a time.
            r.end = bits ? t.element + unit : end;
            r.tags.push_back(order[i]);
            runs.push_back(r);
        }
        // Each request takes the runs from k to last, and the next request starts behind them.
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
            if (!bits && options.blockreads && max >= modbus::BLOCKFRAMEWORDS) {
                // The block grows run by run while it pays. With a maximum of 32, runs [0, 32) and
                // [32, 64) span 64 registers: 2 frames against 2 reads, so one block serves both
                // if MAXBLOCKREAD allows it. A third run [69, 101) would make the span 101, 4
                // frames against 3 reads, and the loop stops.
                for (std::size_t j = k + 1; j < runs.size(); ++j) {
                    const std::int32_t span = runs[j].end - runs[k].start;
                    const std::int32_t gap = runs[j].start - runs[j - 1].end;
                    const std::int32_t perframe = modbus::BLOCKFRAMEWORDS;
                    const auto frames = static_cast<std::size_t>((span + perframe - 1) / perframe);
                    if (gap > static_cast<std::int32_t>(options.maxgap) || span > static_cast<std::int32_t>(modbus::MAXBLOCKREAD) ||
                        frames > j - k + 1)
                        break;
                    last = j;
                }
            }
            if (last > k) q.kind = RequestKind::block;
            const std::int32_t end = runs[last].end;
            // For bits this turns elements into groups, 48 elements into 3. For registers unit is
            // 1, so it is the plain difference.
            q.count = static_cast<unsigned>((end - q.element + unit - 1) / unit);
            for (std::size_t j = k; j <= last; ++j) q.tags.insert(q.tags.end(), runs[j].tags.begin(), runs[j].tags.end());
            plan.push_back(q);
            k = last + 1;
        }
    }
    return plan;
}

std::vector<Request> CompileClasses(const std::vector<Tag>& tags, const CompileOptions& options, unsigned defaultms) {
    // The map is ordered by interval, so the plans follow one another from the shortest interval
    // to the longest. Key 0 collects the tags without one.
    std::map<unsigned, std::vector<std::size_t>> classes;
    for (std::size_t i = 0; i < tags.size(); ++i) classes[tags[i].intervalms].push_back(i);
    // No tag has an interval: defaultms is ignored and the requests keep intervalms 0.
    if (classes.size() == 1 && classes.begin()->first == 0) return CompilePlan(tags, options);
    // With defaultms 0 these tags stay in class 0, and their requests carry 0.
    if (classes.count(0) && defaultms) {
        // Inserting into a map does not move its elements, so d stays valid during the lookups
        // that follow.
        std::vector<std::size_t>& d = classes[defaultms];
        d.insert(d.end(), classes[0].begin(), classes[0].end());
        // Restores list order, on which CompilePlan's stable sort depends for ties. With intervals
        // 0, 500, 0 and defaultms 500, d is [1, 0, 2] before and [0, 1, 2] after.
        std::sort(d.begin(), d.end());
        classes.erase(0);
    }
    std::vector<Request> plan;
    for (const auto& c : classes) {
        std::vector<Tag> some;
        for (std::size_t i : c.second) some.push_back(tags[i]);
        for (Request q : CompilePlan(some, options)) {
            // CompilePlan numbered the tags of some, so each index is looked up in the class's own
            // list: in class [0, 2], index 1 means tag 2 of the caller's list. Without this,
            // requests would point at the wrong tags.
            for (std::size_t& i : q.tags) i = c.second[i];
            q.intervalms = c.first;
            plan.push_back(q);
        }
    }
    return plan;
}

}  // namespace plchost
