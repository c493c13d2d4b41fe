/*
 * Covers what is done with a line description: checking its values, parsing it from one string,
 * comparing it, putting it into words and opening its transport. ParseLineString settles the kind
 * and address first, then gives each option to Option, which uses the same public checks other
 * callers can use and leaves names it does not hold to the caller's extra. OpenDescribed repeats
 * the checks that depend on the kind, since a description can also be filled in without the
 * parser, then picks the opener and adds the echo reader. No state is kept between calls.
 */
#include "host/line/line_description.h"

#include "host/numbers.h"
#include "host/line/echo.h"
#include "host/line/modbus_tcp.h"

namespace plchost {

std::string BaudList() {
    std::string list;
    // The space goes in front of every rate but the first, so the list neither starts nor ends
    // with one.
    for (unsigned b : BAUD_RATES) list += (list.empty() ? "" : " ") + std::to_string(b);
    return list;
}

bool CheckBaud(unsigned long long baud, std::string& why) {
    // The comparison is made in unsigned long long, so a number too large for unsigned is refused
    // and not cut down to a listed rate.
    for (unsigned b : BAUD_RATES)
        if (b == baud) return true;
    why = "expected one of " + BaudList();
    return false;
}

bool CheckParity(const std::string& parity, std::string& why) {
    // The whole string must be the one letter: an empty value or a lower-case "e" is refused, and
    // Option may then take value[0] without looking at the length.
    if (parity == "N" || parity == "E" || parity == "O") return true;
    why = "expected N, E or O";
    return false;
}

bool CheckEcho(LineKind kind, std::string& why) {
    if (kind != LineKind::modbustcp) return true;
    why = "echo is for RTU lines; Modbus TCP has no local echo";
    return false;
}

std::string Describe(const LineDescription& d, const std::vector<unsigned>& simstations, bool speeddefault) {
    const LineSettings& f = d.settings;
    const SerialOptions& port = d.serial;
    std::string s;
    switch (d.kind) {
    // Returns at once, so the echo suffix at the end is not added.
    case LineKind::none: return "no line";
    case LineKind::sim:
        s = "the simulated controller, station" + std::string(simstations.size() > 1 ? "s " : " ");
        // Stations 1 and 2 read "stations 1,2"; station 1 alone reads "station 1".
        for (std::size_t i = 0; i < simstations.size(); ++i) s += (i ? "," : "") + std::to_string(simstations[i]);
        break;
    case LineKind::serial:
        s = "serial " + d.address + " " + std::to_string(f.baud) + " " + std::string(1, f.parity) + " " +
            std::to_string(f.stop);
        if (speeddefault) s += " (default)";
        if (port.rs485) s += ", RS-485 mode";
        if (port.rtsToggle) s += ", RTS toggled";
        // One delay that is not zero prints both: 200 before and 0 after reads "RTS 200 us before,
        // 0 us after".
        if (port.rtsDelayBeforeUs || port.rtsDelayAfterUs)
            s += ", RTS " + std::to_string(port.rtsDelayBeforeUs) + " us before, " +
                 std::to_string(port.rtsDelayAfterUs) + " us after";
        break;
    case LineKind::rtutcp: s = "RTU over TCP to " + d.address; break;
    case LineKind::modbustcp: s = "Modbus TCP to " + d.address; break;
    }
    if (port.echo) s += ", echo read back";
    return s;
}

bool CheckDirection(LineKind kind, std::string& why) {
    if (kind == LineKind::serial) return true;
    why = "RS-485 mode and RTS timing are for a serial port; ";
    // A serial line has returned above; its label below just completes the switch over the kinds.
    switch (kind) {
    case LineKind::rtutcp: why += "on RTU over TCP the device server drives its own RS-485 side"; break;
    case LineKind::modbustcp: why += "a Modbus TCP line has none"; break;
    case LineKind::sim: why += "the simulated controller has none"; break;
    case LineKind::none:
    case LineKind::serial: why += "no line is given"; break;
    }
    return false;
}

bool operator==(const LineDescription& a, const LineDescription& b) {
    const LineSettings &x = a.settings, &y = b.settings;
    const SerialOptions &p = a.serial, &q = b.serial;
    // Fields are compared one by one, so a field added to the description needs a term here, or
    // two lines that differ in it count as the same.
    return a.kind == b.kind && a.address == b.address && x.baud == y.baud && x.parity == y.parity &&
           x.stop == y.stop && p.rs485 == q.rs485 && p.rtsDelayBeforeUs == q.rtsDelayBeforeUs &&
           p.rtsDelayAfterUs == q.rtsDelayAfterUs && p.rtsToggle == q.rtsToggle && p.echo == q.echo;
}

namespace {

// The colon belongs to the prefix, so what follows it is the address as written. No prefix begins
// another, so at most one entry matches.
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

// One key=value (or a bare key) of the options after '?' that the
// description holds; unknown for any other.
OptionTaken Option(const std::string& key, const std::string& value, bool hasvalue, LineDescription& d,
                   std::string& error) {
    unsigned long long v = 0;
    // A switch is set by its bare key: "echo" is taken, while "echo=1" and even "echo=" are
    // refused.
    auto flag = [&](bool& out) {
        if (hasvalue) {
            error = key + " takes no value";
            return OptionTaken::refused;
        }
        out = true;
        return OptionTaken::taken;
    };
    if (key == "baud") {
        std::string why;
        // The limit handed to ParseDecimal keeps the cast below from losing digits.
        if (ParseDecimal(value, 0xFFFFFFFFu, v) && CheckBaud(v, why)) {
            d.settings.baud = static_cast<unsigned>(v);
            return OptionTaken::taken;
        }
        // why is still empty when the text did not parse, because CheckBaud was not reached. 0 is
        // no listed rate, so this call fails and supplies the reason: "fast" and "9601" both get
        // the list of rates.
        if (why.empty()) CheckBaud(0, why);
        error = "bad value '" + value + "' for baud: " + why;
        return OptionTaken::refused;
    }
    if (key == "parity") {
        std::string why;
        if (!CheckParity(value, why)) {
            error = "bad value '" + value + "' for parity: " + why;
            return OptionTaken::refused;
        }
        d.settings.parity = value[0];
        return OptionTaken::taken;
    }
    if (key == "stop") {
        if (value != "1" && value != "2") {
            error = "bad value '" + value + "' for stop: expected 1 or 2";
            return OptionTaken::refused;
        }
        d.settings.stop = value == "1" ? 1 : 2;
        return OptionTaken::taken;
    }
    // This check and the direction check read d.kind, so the kind must be set before any option is
    // handed in.
    if (key == "echo" && !CheckEcho(d.kind, error)) return OptionTaken::refused;
    if (key == "echo") return flag(d.serial.echo);
    const bool direction = key == "rs485" || key == "rts-toggle" || key == "rts-before" || key == "rts-after";
    // CheckDirection writes its reason into error, and the key is then put in front: "rs485:
    // RS-485 mode and RTS timing are for a serial port; ...".
    if (direction && !CheckDirection(d.kind, error)) {
        error = key + ": " + error;
        return OptionTaken::refused;
    }
    if (key == "rs485") return flag(d.serial.rs485);
    if (key == "rts-toggle") return flag(d.serial.rtsToggle);
    if (key == "rts-before" || key == "rts-after") {
        // 0 is accepted, and Describe and OpenDescribed treat it as no delay asked for.
        if (!Number(key, value, RTS_DELAY_MAX_US, v, error)) return OptionTaken::refused;
        (key == "rts-before" ? d.serial.rtsDelayBeforeUs : d.serial.rtsDelayAfterUs) = static_cast<unsigned>(v);
        return OptionTaken::taken;
    }
    return OptionTaken::unknown;
}

// These lists are plain text, not derived from Option or extra: an option added there must be
// added here by hand. Stations, faults and seed are not known to Option and have to be taken by
// extra.
std::string Unknown(const LineDescription& d, const std::string& key) {
    std::string error = "unknown option '" + key + "'";
    if (d.kind == LineKind::serial)
        error += " (a serial line takes baud, parity, stop, rs485, rts-before, rts-after, rts-toggle, echo)";
    else if (d.kind == LineKind::sim)
        error += " (the simulator takes stations, faults, seed, baud, parity, stop, echo)";
    else
        error += " (a TCP line takes baud, parity, stop, echo)";
    return error;
}

}  // namespace

bool ParseLineString(const std::string& text, LineDescription& d, const ExtraOption& extra, std::string& error) {
    // Nothing from an earlier use of d survives. After a failure d may hold the part read so far,
    // so it is meaningful only when the result is true.
    d = LineDescription{};
    const std::size_t q = text.find('?');
    const std::string head = text.substr(0, q);
    const std::string head_error = "line '" + text + "': ";
    bool known = head == "sim";
    if (known) d.kind = LineKind::sim;
    for (const auto& k : KINDS) {
        const std::string p = k.prefix;
        if (head.compare(0, p.size(), p) == 0) {
            d.kind = k.kind;
            d.address = head.substr(p.size());
            known = true;
        }
    }
    if (!known) {
        error = head_error + "expected sim, serial:DEVICE, rtu-tcp:HOST:PORT or modbus-tcp:HOST:PORT";
        return false;
    }
    if (d.kind == LineKind::serial && d.address.empty()) {
        error = head_error + "no device after serial:";
        return false;
    }
    if (d.kind == LineKind::rtutcp || d.kind == LineKind::modbustcp) {
        std::string host, why;
        unsigned port = 0;
        // host and port serve only to check the address here; d.address keeps the undivided text
        // for the opener.
        if (!SplitHostPort(d.address, host, port, why)) {
            error = head_error + why;
            return false;
        }
    }
    if (q == std::string::npos) return true;
    const std::string opts = text.substr(q + 1);
    // For "baud=9600&parity=E" the first item ends at 9 and at becomes 10; the second ends at the
    // size, 18, and at becomes 19, which ends the loop. A key given twice is applied twice, so the
    // later value stays.
    for (std::size_t at = 0; at <= opts.size();) {
        std::size_t amp = opts.find('&', at);
        if (amp == std::string::npos) amp = opts.size();
        const std::string item = opts.substr(at, amp - at);
        at = amp + 1;
        // Empty items are skipped, so a bare "?", a doubled "&" or one at the end does no harm.
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        const bool hasvalue = eq != std::string::npos;
        std::string why;
        OptionTaken got = Option(key, value, hasvalue, d, why);
        // extra is asked only about keys Option does not know, so it cannot redefine one. It sees
        // d as filled by the options to the left of this one.
        if (got == OptionTaken::unknown && extra) got = extra(d, key, value, hasvalue, why);
        if (got == OptionTaken::unknown) why = Unknown(d, key);
        if (got != OptionTaken::taken) {
            error = head_error + why;
            return false;
        }
    }
    return true;
}

Error OpenDescribed(const LineDescription& d, std::unique_ptr<Transport>& out, std::string& notes,
                    const StopSignal* stop, const SimulatorOpener& simulator) {
    std::string why;
    if (d.serial.echo && !CheckEcho(d.kind, why)) return Fail(Kind::refused, 0, why);
    const SerialOptions& port = d.serial;
    if ((port.rs485 || port.rtsToggle || port.rtsDelayBeforeUs || port.rtsDelayAfterUs) && !CheckDirection(d.kind, why))
        return Fail(Kind::refused, 0, why);
    // out is assigned only when the line is complete, so a failed TCP or simulator opening leaves
    // it as it was. A serial line goes another way: OpenSerial gets out itself.
    std::unique_ptr<Transport> t;
    switch (d.kind) {
    case LineKind::none: return Fail(Kind::refused, 0, "no line given");
    case LineKind::sim:
        if (!simulator) return Fail(Kind::refused, 0, "the simulated controller's line is opened by its owner");
        // In process the simulator's echo stands for the adapter's, and is
        // read back as it would be.
        t = simulator();
        if (!t) return Fail(Kind::io, 0, "the simulated controller's line did not open");
        break;
    case LineKind::serial:
        // The serial transport reads back its echo itself.
        return OpenSerial(d.address, d.settings, d.serial, out, notes);
    case LineKind::rtutcp:
        if (Error e = OpenTcp(d.address, t, CONNECT_LIMIT_MS, stop); !e.ok()) return e;
        break;
    case LineKind::modbustcp:
        if (Error e = OpenModbusTcp(d.address, t, CONNECT_LIMIT_MS, stop); !e.ok()) return e;
        break;
    }
    // Only the simulator and RTU over TCP get here with echo set: Modbus TCP was refused at the
    // top and serial has returned.
    if (d.serial.echo) t = WithEcho(std::move(t), d.settings);
    out = std::move(t);
    return Error{};
}

}  // namespace plchost
