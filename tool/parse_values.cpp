// Numbers, station lists, word values and value files as typed. Digits are
// read with from_chars, so no locale, sign or leading space slips through.
#include "parse_values.h"

#include <algorithm>
#include <charconv>

#include "host/data/numbers.h"
#include "host/data/textfile.h"
#include "report.h"

namespace plctool {

using namespace plchost;

bool ParseNumber(const std::string& text, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
    // The first character must be a digit, which also turns away an empty text.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out, 10);
    // All the text must be used, so "12x" fails at the x, and a number too large for the type
    // fails through ec. The range is tested on out itself: "200" with a limit of 125 returns false
    // but leaves 200 there, so callers must not use out after a failure.
    return r.ec == std::errc() && r.ptr == end && out >= lo && out <= hi;
}

unsigned OptionNumber(const std::string& name, const std::string& value, unsigned long long lo, unsigned long long hi) {
    unsigned long long v;
    if (!ParseNumber(value, lo, hi, v))
        throw UsageError{"bad value '" + Shown(value) + "' for " + name + ": expected " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    // The cast loses nothing as long as hi fits an unsigned, which callers have to keep to.
    return static_cast<unsigned>(v);
}

std::vector<unsigned> ParseStationList(const std::string& text) {
    std::vector<unsigned> stations;
    std::string error;
    // The qualifier is needed: inside plctool the plain name finds this one-argument function and
    // hides the one in plchost.
    if (!plchost::ParseStationList(text, stations, error)) throw UsageError{error};
    return stations;
}

const char* const WORD_HELP = "expected 0 to 65535, -32768 to -1, or 0x0000 to 0xFFFF";

bool ParseWord(const std::string& s, std::uint16_t& out) {
    unsigned long long v;
    // At least one digit must follow the prefix; a bare "0x" drops to the decimal branch and fails
    // at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // Six characters are the prefix and four digits, so h stays within 0xFFFF and the cast
        // keeps it whole. "0x00001" is refused for its length, though its value would fit.
        if (s.size() > 6) return false;
        const char* end = s.data() + s.size();
        unsigned h = 0;
        const auto r = std::from_chars(s.data() + 2, end, h, 16);
        if (r.ec != std::errc() || r.ptr != end || s[2] == '-' || s[2] == '+') return false;
        out = static_cast<std::uint16_t>(h);
        return true;
    }
    if (!s.empty() && s[0] == '-') {
        if (!ParseNumber(s.substr(1), 1, 32768, v)) return false;
        // Two's complement in 16 bits: -1 becomes 65535 and -32768 becomes 32768. The lower limit
        // of 1 above refuses "-0".
        out = static_cast<std::uint16_t>(65536 - v);
        return true;
    }
    if (!ParseNumber(s, 0, 65535, v)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

std::vector<std::uint16_t> ReadValuesFile(const std::string& path, std::size_t most) {
    // Up to 3200 values with comments fit this many times over, all on one
    // line if need be.
    TextFile in("--from file", TextLimits{1u << 20, 64u << 10});
    std::string error, line;
    if (!in.Open(path, error)) throw UsageError{error};
    std::vector<std::uint16_t> words;
    // Next also returns false when reading fails, so error is tested after the loop; without that,
    // a file cut short by a failure would pass as complete.
    while (in.Next(line, error)) {
        // A byte order mark, as some editors save UTF-8, is not a value.
        if (in.Line() == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // With no # in the line, find gives npos and substr keeps it all.
        line = line.substr(0, line.find('#'));
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t from = line.find_first_not_of(" ,;\t\r", at);
            if (from == std::string::npos) break;
            // The last value on a line has no separator after it, so the line's size ends it.
            const std::size_t to = std::min(line.find_first_of(" ,;\t\r", from), line.size());
            const std::string tok = line.substr(from, to - from);
            at = to;
            std::uint16_t w;
            if (!ParseWord(tok, w)) throw UsageError{in.Where() + "bad value '" + Shown(tok, 20) + "': " + WORD_HELP};
            // Tested before the value is added, so exactly most values are accepted and the next
            // one is refused with its place in the file.
            if (words.size() == most)
                throw UsageError{in.Where() + "more than " + std::to_string(most) +
                                 " values; block-write takes up to " + std::to_string(most) + " words"};
            words.push_back(w);
        }
    }
    if (!error.empty()) throw UsageError{error};
    return words;
}

}  // namespace plctool
