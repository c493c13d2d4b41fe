#include "host/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/modbus.h"

namespace plchost {

bool ParseDecimal(std::string_view text, unsigned long long max, unsigned long long& out) {
    // from_chars takes no sign and no space, and must use every character.
    unsigned long long v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v, 10);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v > max) return false;
    out = v;
    return true;
}

bool ParseReal(std::string_view text, double& out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return false;
    double v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool ParseStationList(std::string_view text, std::vector<unsigned>& out, std::string& error) {
    const std::string list(text.substr(0, 40));
    const std::string help = "bad station list '" + list + "': stations 1 to 247, e.g. 1,2,5-9";
    std::vector<unsigned> stations;
    auto station = [](std::string_view s, unsigned& v) {
        unsigned long long n = 0;
        if (!ParseDecimal(s, modbus::STATION_MAX, n) || n < modbus::STATION_MIN) return false;
        v = static_cast<unsigned>(n);
        return true;
    };
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string_view item = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
        const std::size_t dash = item.find('-');
        unsigned lo = 0, hi = 0;
        if (!station(item.substr(0, dash), lo) ||
            !(dash == std::string_view::npos ? (hi = lo, true) : station(item.substr(dash + 1), hi)) || hi < lo) {
            error = help;
            return false;
        }
        for (unsigned s = lo; s <= hi; ++s) {
            if (std::find(stations.begin(), stations.end(), s) != stations.end()) {
                error = "station " + std::to_string(s) + " is listed twice in '" + list + "'";
                return false;
            }
            stations.push_back(s);
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    out = stations;
    return true;
}

}  // namespace plchost
