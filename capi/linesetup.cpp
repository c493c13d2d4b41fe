#include "capi/linesetup.h"

#include <utility>

#include "host/numbers.h"

namespace plchost {

bool ParseLineSetup(const std::string& text, LineSetup& setup, std::string& error) {
    // Built whole in a fresh value and handed over only when it parsed: the
    // caller never sees half a line.
    LineSetup s;
    // The simulator's own options, on a sim line only.
    auto sim = [&s](const LineDescription& d, const std::string& key, const std::string& value, bool,
                    std::string& why) {
        if (d.kind != LineKind::sim) return OptionTaken::unknown;
        if (key == "stations") {
            std::string reason;
            if (plcsim::ParseStations(value, s.stations, reason) && !s.stations.empty()) return OptionTaken::taken;
            why = "stations: " + reason;
            return OptionTaken::refused;
        }
        if (key == "faults") {
            std::string reason;
            if (plcsim::ParseFaults(value, s.faults, reason)) return OptionTaken::taken;
            why = "faults: " + reason;
            return OptionTaken::refused;
        }
        if (key == "seed") {
            unsigned long long v = 0;
            if (!ParseDecimal(value, 0xFFFFFFFFu, v)) {
                why = "bad value '" + value + "' for seed: expected 0 to " + std::to_string(0xFFFFFFFFu);
                return OptionTaken::refused;
            }
            s.seed = v;
            return OptionTaken::taken;
        }
        return OptionTaken::unknown;
    };
    if (!ParseLineString(text, s, sim, error)) return false;
    setup = std::move(s);
    return true;
}

}  // namespace plchost
