/*
 * Turns a line text such as "sim?seed=7&echo" into a LineSetup, or into an error that quotes the
 * text. What stands before the first '?' picks the kind and the address; the rest is split at '&'
 * and each item goes to Option, which writes into the same setup. The kind has to be settled
 * first, because it decides which options are accepted. After a failure the setup keeps what was
 * parsed up to then, so it is only meaningful when ParseLineSetup returned true.
 */
#include "host/capi/linesetup.h"

#include "host/data/numbers.h"
#include "host/line/line_description.h"

namespace plchost {

namespace {

// "sim" has no row: it takes no address and is matched whole, keeping the kind that a fresh
// LineSetup starts with.
const struct {
    const char* prefix;
    LineKind kind;
} KINDS[] = {{"serial:", LineKind::serial}, {"rtu-tcp:", LineKind::rtutcp}, {"modbus-tcp:", LineKind::modbustcp}};

bool Number(const std::string& key, const std::string& value, unsigned long long max, unsigned long long& out,
            std::string& error) {
    if (ParseDecimal(value, max, out)) return true;
    error = "bad value '" + value + "' for " + key + ": expected 0 to " + std::to_string(max);
    return false;
}

// One key=value (or a bare key) of the options after '?'.
bool Option(LineKind kind, const std::string& key, const std::string& value, bool hasvalue, LineSetup& s,
            std::string& error) {
    unsigned long long v = 0;
    const bool serial = kind == LineKind::serial;
    const bool sim = kind == LineKind::sim;
    // For bare keys: hasvalue tells whether an '=' was there, so "echo=" is refused just like
    // "echo=1".
    auto flag = [&](bool& out) {
        if (hasvalue) {
            error = key + " takes no value";
            return false;
        }
        out = true;
        return true;
    };
    if (key == "baud") {
        std::string why;
        // CheckBaud runs only on a number that parsed, so an empty reason below means that the
        // value was no number.
        if (ParseDecimal(value, 0xFFFFFFFFu, v) && CheckBaud(v, why)) {
            s.line.baud = static_cast<unsigned>(v);
            return true;
        }
        // Asking about 0 borrows CheckBaud's own wording of what is allowed.
        if (why.empty()) CheckBaud(0, why);
        error = "bad value '" + value + "' for baud: " + why;
        return false;
    }
    if (key == "parity") {
        std::string why;
        if (!CheckParity(value, why)) {
            error = "bad value '" + value + "' for parity: " + why;
            return false;
        }
        s.line.parity = value[0];
        return true;
    }
    if (key == "stop") {
        if (value != "1" && value != "2") {
            error = "bad value '" + value + "' for stop: expected 1 or 2";
            return false;
        }
        s.line.stop = value == "1" ? 1 : 2;
        return true;
    }
    // Must come before the general echo test below, which would accept the key for every kind.
    if (key == "echo" && kind == LineKind::modbustcp) {
        // MBAP frames its own messages: there is no request to read back.
        error = "echo is for RTU lines; Modbus TCP has no local echo";
        return false;
    }
    if (key == "echo") return flag(s.serial.echo);
    if (serial && key == "rs485") return flag(s.serial.rs485);
    if (serial && key == "rts-toggle") return flag(s.serial.rtsToggle);
    // Both delays share one range; the key only picks the field that is written.
    if (serial && (key == "rts-before" || key == "rts-after")) {
        if (!Number(key, value, RTS_DELAY_MAX_US, v, error)) return false;
        (key == "rts-before" ? s.serial.rtsDelayBeforeUs : s.serial.rtsDelayAfterUs) = static_cast<unsigned>(v);
        return true;
    }
    if (sim && key == "stations") {
        std::string why;
        // A list that parses but leaves no stations is refused as well.
        if (plcsim::ParseStations(value, s.stations, why) && !s.stations.empty()) return true;
        error = "stations: " + why;
        return false;
    }
    if (sim && key == "faults") {
        std::string why;
        if (plcsim::ParseFaults(value, s.faults, why)) return true;
        error = "faults: " + why;
        return false;
    }
    if (sim && key == "seed") {
        if (!Number(key, value, 0xFFFFFFFFu, v, error)) return false;
        s.seed = v;
        return true;
    }
    // Keys of another kind end here too, such as rs485 on a TCP line, hence the list of what this
    // kind takes.
    error = "unknown option '" + key + "'";
    if (serial) error += " (a serial line takes baud, parity, stop, rs485, rts-before, rts-after, rts-toggle, echo)";
    else if (sim) error += " (the simulator takes stations, faults, seed, baud, parity, stop, echo)";
    else error += " (a TCP line takes baud, parity, stop, echo)";
    return false;
}

}  // namespace

bool ParseLineSetup(const std::string& text, LineSetup& s, std::string& error) {
    // Starting afresh keeps options of an earlier parse out of this one.
    s = LineSetup{};
    const std::size_t q = text.find('?');
    // Without a '?' q is npos, and substr then takes the whole text.
    const std::string head = text.substr(0, q);
    const std::string head_error = "line '" + text + "': ";
    bool known = head == "sim";
    for (const auto& k : KINDS) {
        const std::string p = k.prefix;
        if (head.compare(0, p.size(), p) == 0) {
            s.kind = k.kind;
            s.address = head.substr(p.size());
            known = true;
        }
    }
    if (!known) {
        error = head_error + "expected sim, serial:DEVICE, rtu-tcp:HOST:PORT or modbus-tcp:HOST:PORT";
        return false;
    }
    if (s.kind == LineKind::serial && s.address.empty()) {
        error = head_error + "no device after serial:";
        return false;
    }
    // The split is only a check: host and port are dropped and the address stays as text.
    if (s.kind == LineKind::rtutcp || s.kind == LineKind::modbustcp) {
        std::string host, why;
        unsigned port = 0;
        if (!SplitHostPort(s.address, host, port, why)) {
            error = head_error + why;
            return false;
        }
    }
    if (q == std::string::npos) return true;
    const std::string opts = text.substr(q + 1);
    // In "baud=9600&echo" (14 characters) the items start at 0 and 10; the last one ends at 14,
    // which sets at to 15 and ends the loop. Empty items, as from "&&" or a bare '?', are passed
    // over.
    for (std::size_t at = 0; at <= opts.size();) {
        std::size_t amp = opts.find('&', at);
        if (amp == std::string::npos) amp = opts.size();
        const std::string item = opts.substr(at, amp - at);
        at = amp + 1;
        if (item.empty()) continue;
        // Only the first '=' splits, so a value may itself contain one.
        const std::size_t eq = item.find('=');
        std::string why;
        if (!Option(s.kind, item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1),
                    eq != std::string::npos, s, why)) {
            error = head_error + why;
            return false;
        }
    }
    return true;
}

}  // namespace plchost
