// Reads cases a line each, "TYPE ORDER SCALE OFFSET UNIT QUALITY W0 [W1...]"
// (TYPE as in a tag file, str:N included; UNIT "-" for none; QUALITY good,
// bad or stale), decodes the registers with the host library's codec as the
// poller does, and prints the hex bytes of a DBIRTH-shaped payload with that
// one metric (alias the line's number, timestamp 1700000000000 + the line's
// number, seq 7) for the test's independent decoder to check.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/data/values.h"
#include "north/sparkplug_payload.h"

int main() {
    using namespace plchost;
    using namespace plcnorth;
    PayloadEncoder enc;
    std::string line;
    unsigned n = 0;
    while (std::getline(std::cin, line)) {
        ++n;
        std::istringstream in(line);
        std::string type, order, unit, quality;
        double scale = 1, offset = 0;
        in >> type >> order >> scale >> offset >> unit >> quality;
        ValueFormat f;
        const auto colon = type.find(':');
        if (colon != std::string::npos) {
            f.length = static_cast<unsigned>(std::stoul(type.substr(colon + 1)));
            type.resize(colon);
        }
        if (!ParseValueType(type, f.type) || !ParseByteOrder(order, f.order)) {
            std::fprintf(stderr, "line %u: bad type or order\n", n);
            return 2;
        }
        f.scale = scale;
        f.offset = offset;
        std::vector<std::uint16_t> words;
        for (unsigned long w; in >> std::hex >> w;) words.push_back(static_cast<std::uint16_t>(w));
        if (words.size() != RegisterCount(f)) {
            std::fprintf(stderr, "line %u: %zu registers for a value of %u\n", n, words.size(), RegisterCount(f));
            return 2;
        }
        const Value v = Decode(f, words.data());
        const std::string name = "case" + std::to_string(n), none;
        if (unit == "-") unit.clear();
        MetricOut m;
        m.name = &name;
        m.alias = n;
        m.type = SpTypeOf(f);
        m.timestamp = 1700000000000ull + n;
        m.quality = quality == "bad" ? SpQuality::bad : quality == "stale" ? SpQuality::stale : SpQuality::good;
        m.value = m.quality == SpQuality::bad ? nullptr : &v;
        m.unit = &unit;
        const std::string description = unit.empty() ? "" : "the " + name;
        m.description = &description;
        enc.Begin(1700000000000ull, true, 7);
        enc.Add(m);
        const std::string bytes = enc.Finish();
        for (char c : bytes) std::printf("%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        std::printf("\n");
    }
    return 0;
}
