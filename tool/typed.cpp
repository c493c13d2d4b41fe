#include "typed.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "host/modbus.h"
#include "report.h"

namespace plctool {

using namespace plchost;

void AddTypeOptions(CLI::App& command, TypeText& t) {
    command.add_option("--type", t.type, "value type: u16 s16 hex u32 s32 f32 f64 str (default: plain words)")
        ->option_text("TYPE");
    command.add_option("--order", t.order, "byte order of 32- and 64-bit values and strings: ABCD CDAB BADC DCBA")
        ->option_text("ORDER");
    command.add_option("--scale", t.scale, "engineering value = raw * scale + offset")->option_text("X");
    command.add_option("--offset", t.offset, "added after the scale")->option_text("X");
}

namespace {

double Number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        throw UsageError{"bad value '" + Shown(text) + "' for " + option + ": expected a number"};
    return v;
}

}  // namespace

ValueFormat ResolveType(const TypeText& t, const std::string& command) {
    ValueFormat f;
    if (!t.type.empty() && !ParseValueType(t.type, f.type))
        throw UsageError{command + ": bad value '" + Shown(t.type) + "' for --type: expected " + ValueTypeNames()};
    if (f.type == ValueType::boolean)
        throw UsageError{command + ": --type bool is for tags in bit areas; bit reads show bits already"};
    if (!t.order.empty() && !ParseByteOrder(t.order, f.order))
        throw UsageError{command + ": bad value '" + Shown(t.order) + "' for --order: expected ABCD, CDAB, BADC or DCBA"};
    if (!t.scale.empty()) f.scale = Number("--scale", t.scale);
    if (!t.offset.empty()) f.offset = Number("--offset", t.offset);
    ValueFormat check = f;
    if (check.type == ValueType::str) check.length = 1;
    std::string error;
    if (!CheckFormat(check, error)) throw UsageError{command + ": " + error};
    return f;
}

std::vector<unsigned> ParseStationList(const std::string& text) {
    const std::string help = "bad station list '" + Shown(text) + "': stations 1 to 247, e.g. 1,2,5-9";
    std::vector<unsigned> stations;
    std::stringstream ss(text);
    std::string item;
    auto number = [&](const std::string& s) {
        if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) throw UsageError{help};
        const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
        if (v < modbus::STATION_MIN || v > modbus::STATION_MAX) throw UsageError{help};
        return static_cast<unsigned>(v);
    };
    while (std::getline(ss, item, ',')) {
        const std::size_t dash = item.find('-');
        const unsigned lo = number(item.substr(0, dash));
        const unsigned hi = dash == std::string::npos ? lo : number(item.substr(dash + 1));
        if (hi < lo) throw UsageError{help};
        for (unsigned s = lo; s <= hi; ++s) {
            if (std::find(stations.begin(), stations.end(), s) != stations.end())
                throw UsageError{"station " + std::to_string(s) + " is listed twice in '" + Shown(text) + "'"};
            stations.push_back(s);
        }
    }
    if (stations.empty() || text.back() == ',') throw UsageError{help};
    return stations;
}

}  // namespace plctool
