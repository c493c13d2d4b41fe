// decode: explains one Modbus RTU request or reply frame.
#include <charconv>
#include <memory>
#include <string>

#include "commands.h"
#include "host/data/areas.h"
#include "host/data/textfile.h"
#include "host/modbus.h"
#include "host/field/tracefile.h"
#include "report.h"
#include "typed.h"

namespace plctool {

namespace {

// Modbus sends addresses, quantities and register values high byte first: 00 64 gives 0x0064, or
// 100. Nothing is checked here, so the caller must make sure that byte i + 1 exists.
std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t i) {
    return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}

// The explanation as an ordered list of fields, rendered as text or JSON.
struct Explanation {
    // Both lists get the same keys in the same order, as every field goes through the first Add.
    // They differ only in the value: wording for a reader in one, a bare number, list or flag for
    // a program in the other.
    std::vector<std::pair<std::string, std::string>> text;
    std::vector<std::pair<std::string, Json>> json;
    void Add(const std::string& key, const std::string& shown, Json jsonvalue) {
        text.emplace_back(key, shown);
        json.emplace_back(key, std::move(jsonvalue));
    }
    void Add(const std::string& key, const std::string& shown) { Add(key, shown, Json(shown)); }
    void Add(const std::string& key, unsigned long long v) { Add(key, std::to_string(v), Json(v)); }
};

void AddAddress(Explanation& e, AreaKind kind, std::uint16_t address) {
    // An address outside the known areas gets its number but no element line.
    const Area a = AreaOfAddress(kind, address);
    e.Add("address", Hex4(address) + " (" + std::to_string(address) + ")", Json(address));
    if (a.kind != AreaKind::none) {
        const std::string elem = std::string(1, a.letter) + std::to_string(address - a.base);
        e.Add("element", elem + " (" + (kind == AreaKind::word ? "word" : "bit") + " area " + a.letter + ", base " +
                             Hex4(a.base) + ")",
              Json(elem));
    }
}

// A list of register values or bits, as text and as a JSON array.
void AddList(Explanation& e, const std::string& key, const std::vector<unsigned>& values) {
    std::string shown;
    Json list = Json::array();
    for (unsigned v : values) {
        shown += (shown.empty() ? "" : " ") + std::to_string(v);
        list.push_back(v);
    }
    e.Add(key, shown, list);
}

// The caller must have checked that from + 2 * words stays within the frame.
std::vector<unsigned> Words(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t words) {
    std::vector<unsigned> v;
    for (std::size_t k = 0; k < words; ++k) v.push_back(Be16(b, from + 2 * k));
    return v;
}

std::vector<unsigned> Bits(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t bytes) {
    std::vector<unsigned> v;
    // Coils are packed lowest bit first, so a byte of 05 gives 1 0 1 0 0 0 0 0. A reply carries no
    // quantity, so the padding bits of its last byte are listed as well.
    for (std::size_t i = 0; i < bytes; ++i)
        for (int j = 0; j < 8; ++j) v.push_back(b[from + i] >> j & 1u);
    return v;
}

const char* FunctionName(std::uint8_t fc) {
    switch (fc) {
    case modbus::FC_READ_COILS: return "read coils";
    case modbus::FC_READ_REGISTERS: return "read holding registers";
    case modbus::FC_WRITE_COIL: return "write single coil";
    case modbus::FC_WRITE_REGISTER: return "write single register";
    case modbus::FC_WRITE_REGISTERS: return "write multiple registers";
    default: return "unknown function";
    }
}

// decode --type: the registers as typed values, after the raw ones.
void AddTyped(Explanation& e, const std::vector<unsigned>& regs, const ValueFormat* typed) {
    if (!typed) return;
    ValueFormat f = *typed;
    // A string takes up all the registers at two characters each, whatever length was asked for: 5
    // registers make a length of 10.
    if (f.type == ValueType::str) f.length = static_cast<unsigned>(2 * regs.size());
    const std::vector<std::uint16_t> words(regs.begin(), regs.end());
    const unsigned size = RegisterCount(f);
    std::string shown;
    Json list = Json::array();
    // Only whole values are decoded. With 5 registers and a type of 2, values start at registers 0
    // and 2, and the fifth is reported as left over.
    for (std::size_t at = 0; size && at + size <= words.size(); at += size) {
        const Value v = Decode(f, &words[at]);
        shown += (shown.empty() ? "" : " ") + Printable(FormatValue(f, v));
        list.push_back(JsonValue(f, v));
    }
    if (words.size() % size) shown += " (" + std::to_string(words.size() % size) + " registers left over)";
    e.Add("values", std::string(ValueTypeName(f.type)) + " " + ByteOrderName(f.order) + ": " + shown, list);
}

// The frame must have at least 4 bytes, since the function, the byte after it and the two CRC
// bytes are read without a further check. ParseHexBytes refuses shorter input and DecodeTraceFile
// tests the size before it calls. A wrong length or CRC doesn't stop the explanation; both are
// reported among the fields.
Explanation Explain(const std::vector<std::uint8_t>& b, const ValueFormat* typed) {
    Explanation e;
    const std::size_t n = b.size();
    const std::uint8_t fc = b[1];
    // The top bit marks an exception reply. Without it, 83 is named as function 03, the request
    // that was refused.
    const std::uint8_t base = static_cast<std::uint8_t>(fc & 0x7F);
    e.Add("station", b[0]);
    e.Add("function", Hex2(base) + " (" + FunctionName(base) + ")", Json(base));
    e.Add("length", n);

    std::string problem;
    // This must look at fc and not at base, which has lost the flag and would send an exception
    // reply into the branch of the function it refuses.
    if (fc & modbus::EXCEPTION_FLAG) {
        e.Add("kind", "exception reply");
        e.Add("exception", modbus::ExceptionText(b[2]), Json(b[2]));
        if (n != 5) problem = "an exception reply is 5 bytes";
    } else if (fc == modbus::FC_READ_COILS || fc == modbus::FC_READ_REGISTERS) {
        // A reply has 5 bytes around its data: station, function, byte count and CRC. With a byte
        // count of 20 it is 25 bytes long. An 8-byte coil frame whose third byte is 3 fits both
        // forms, a reply with three data bytes or a request for an address from 0x0300 on; the
        // last term takes it as the request.
        const bool regs = fc == modbus::FC_READ_REGISTERS;
        // A reply's byte count names its own length; register replies carry
        // an even count, which tells them from requests of the same length.
        const bool reply = n == 5u + b[2] && (!regs || b[2] % 2 == 0) && !(n == 8 && !regs && b[2] % 2);
        if (reply) {
            e.Add("kind", "reply");
            e.Add("byte count", b[2]);
            if (regs) AddList(e, "registers", Words(b, 3, b[2] / 2u));
            if (regs) AddTyped(e, Words(b, 3, b[2] / 2u), typed);
            else AddList(e, "bits", Bits(b, 3, b[2]));
        } else {
            e.Add("kind", "request");
            if (n != 8) problem = "a read request is 8 bytes, a reply 5 + its byte count";
            // Address and quantity end at byte 5. The test keeps the reads inside a short frame,
            // and one of the wrong length still shows its fields beside the problem.
            if (n >= 6) {
                AddAddress(e, regs ? AreaKind::word : AreaKind::bit, Be16(b, 2));
                const unsigned q = Be16(b, 4);
                e.Add("quantity", std::to_string(q) + (regs ? " registers" : " bits"), Json(q));
            }
        }
    } else if (fc == modbus::FC_WRITE_COIL || fc == modbus::FC_WRITE_REGISTER) {
        // The controller answers a single write by repeating it, so the bytes alone can't tell
        // which of the two this is.
        e.Add("kind", "request, or the reply that echoes it");
        if (n != 8) problem = "this function's request and reply are 8 bytes";
        if (n >= 6) {
            AddAddress(e, fc == modbus::FC_WRITE_COIL ? AreaKind::bit : AreaKind::word, Be16(b, 2));
            const unsigned v = Be16(b, 4);
            // A coil takes just two values, FF 00 and 00 00. Anything else is shown as invalid,
            // and as null in JSON so that it can't pass for off.
            if (fc == modbus::FC_WRITE_REGISTER) e.Add("value", std::to_string(v) + " (" + Hex4(v) + ")", Json(v));
            else e.Add("value", v == modbus::COIL_ON ? "on (FF 00)" : v == modbus::COIL_OFF ? "off (00 00)" : "invalid " + Hex4(v),
                       v == modbus::COIL_ON ? Json(1) : v == modbus::COIL_OFF ? Json(0) : Json(nullptr));
        }
    } else if (fc == modbus::FC_WRITE_REGISTERS) {
        // The reply holds only address and quantity, 8 bytes in all. A request is at least 9,
        // having a byte count too, so the length decides.
        const bool reply = n == 8;
        e.Add("kind", reply ? "reply" : "request");
        if (n >= 6) {
            AddAddress(e, AreaKind::word, Be16(b, 2));
            const unsigned q = Be16(b, 4);
            e.Add("quantity", std::to_string(q) + " registers", Json(q));
            if (!reply && n >= 7) {
                const unsigned bc = b[6];
                // The byte count is a single byte and can't hold more than 255. For 200 registers
                // the data is 400 bytes and the field holds 144, which is explained as the low 8
                // bits and not shown as a mismatch.
                e.Add("byte count", bc == ((2 * q) & 0xFF) && 2 * q > 255
                                        ? std::to_string(bc) + " (the low 8 bits of " + std::to_string(2 * q) +
                                              "; the quantity gives the length)"
                                        : std::to_string(bc),
                      Json(bc));
                // Seven bytes come before the data and two after it, so 10 registers make 29
                // bytes. This test also keeps Words inside the frame, because q comes from the
                // frame itself and may claim more than is there.
                if (n == 9 + 2 * q) AddList(e, "registers", Words(b, 7, q));
                if (n == 9 + 2 * q) AddTyped(e, Words(b, 7, q), typed);
                else problem = "a request for " + std::to_string(q) + " registers is " + std::to_string(9 + 2 * q) + " bytes";
            }
        }
    } else {
        e.Add("kind", "unknown");
        problem = "the controllers know functions 01 03 05 06 16 only";
    }
    // The CRC travels low byte first, the reverse of the register values, so Be16 would not do: 84
    // 12 at the end of a frame is 0x1284. It covers everything before those two bytes.
    const std::uint16_t have = static_cast<std::uint16_t>(b[n - 2] | b[n - 1] << 8);
    const std::uint16_t want = modbus::Crc16(b.data(), n - 2);
    const bool good = have == want;
    // The expected CRC is also given in the order it is sent, ready to compare with the frame's
    // last two bytes.
    const std::uint8_t lohi[2] = {static_cast<std::uint8_t>(want), static_cast<std::uint8_t>(want >> 8)};
    e.Add("crc", Hex4(have) + (good ? " good" : " bad: expected " + Hex4(want) + ", sent as " + Hex(lohi, 2)),
          Json(good));
    if (!problem.empty()) e.Add("problem", problem);
    return e;
}

// Bytes from arguments such as "01 03", "0x01", "010300640A" or "01,03".
bool ParseHexBytes(const std::vector<std::string>& args, std::vector<std::uint8_t>& out, std::string& error) {
    // Use out only when this returns true; after a bad byte it still holds the ones read before
    // it.
    out.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string tok;
        // Commas become spaces, so one argument may hold several tokens. Doubled or trailing
        // separators give empty tokens, which are skipped.
        for (char c : args[i]) tok += c == ',' ? ' ' : c;
        std::size_t pos = 0;
        while (pos < tok.size()) {
            while (pos < tok.size() && tok[pos] == ' ') ++pos;
            std::size_t end = tok.find(' ', pos);
            if (end == std::string::npos) end = tok.size();
            std::string t = tok.substr(pos, end - pos);
            pos = end;
            if (t.empty()) continue;
            // A bare 0x keeps its prefix and is then refused, because x is not a hex digit.
            if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
            // Digits are taken in pairs, so a token with an odd number of them, such as 3 or 010,
            // is refused and not padded.
            bool ok = t.size() % 2 == 0;
            for (std::size_t k = 0; ok && k < t.size(); k += 2) {
                unsigned v = 0;
                const char* p = t.data() + k;
                const auto r = std::from_chars(p, p + 2, v, 16);
                // from_chars stops at the first character that is no digit and still reports
                // success: 1G would pass as 1. Checking that both characters were used refuses it.
                ok = r.ec == std::errc() && r.ptr == p + 2;
                if (ok) out.push_back(static_cast<std::uint8_t>(v));
            }
            if (!ok) {
                error = "bad byte '" + Shown(args[i]) + "' (argument " + std::to_string(i + 1) +
                        "): expected hex such as 03, 0x03 or 0103";
                return false;
            }
        }
    }
    if (out.size() < 4) {
        error = std::to_string(out.size()) + " bytes is too short for a frame (station, function, at least one byte, CRC)";
        return false;
    }
    return true;
}

std::string DecodeText(const std::vector<std::uint8_t>& frame, const ValueFormat* typed) {
    const Explanation e = Explain(frame, typed);
    std::string s = "frame      " + Hex(frame) + "\n";
    for (const auto& kv : e.text) {
        std::string key = kv.first;
        // This pads the key to the column but would also cut a longer one. "byte count" fills the
        // 10 characters exactly, so a new key in Explain must not be longer.
        key.resize(10, ' ');
        s += key + " " + kv.second + "\n";
    }
    return s;
}

Json DecodeJson(const std::vector<std::uint8_t>& frame, const ValueFormat* typed) {
    const Explanation e = Explain(frame, typed);
    Json j;
    j["command"] = "decode";
    // This says that the frame could be explained, not that it is intact; the crc field tells
    // that.
    j["ok"] = true;
    j["frame"] = Hex(frame);
    for (const auto& kv : e.json) {
        std::string key = kv.first;
        // Keys become single words for programs: "byte count" is byte_count here.
        for (char& c : key)
            if (c == ' ') c = '_';
        j[key] = kv.second;
    }
    return j;
}

// decode --trace FILE: one line per frame with its time, direction, gap,
// verdict and what the frame is; or each record with its full decode.
int DecodeTraceFile(const std::string& path, bool json) {
    // The whole file is read before anything is printed, so a bad record gives an error and no
    // partial listing.
    std::vector<TraceRecord> records;
    std::string error;
    // A bad trace file is bad input, as it is to --replay.
    if (!ReadTraceFile(path, records, error)) throw UsageError{error};
    if (!json) Out("      time  dir    gap  verdict        frame\n");
    for (const TraceRecord& r : records) {
        // Each record is printed as a JSON object of its own, with no array around them and no
        // heading or count.
        if (json) {
            Json j;
            j["time"] = r.time;
            j["direction"] = r.sent ? "sent" : "received";
            // A negative gap means that none is known: null here, a dash in the text.
            j["gap"] = r.gap < 0 ? Json(nullptr) : Json(r.gap);
            j["verdict"] = VerdictName(r.verdict);
            // A fragment too short to explain is shown as it is.
            j["decoded"] = r.bytes.size() >= 4 ? DecodeJson(r.bytes, nullptr) : Json{{"frame", Hex(r.bytes)}};
            if (!r.note.empty()) j["note"] = r.note;
            Out(Dump(j) + "\n");
            continue;
        }
        // The summary keeps station, function and kind, in the order Explain added them. It stays
        // empty for a fragment under 4 bytes, which is then listed by its bytes alone.
        std::string what;
        if (r.bytes.size() >= 4)
            for (const auto& kv : Explain(r.bytes, nullptr).text)
                if (kv.first == "station" || kv.first == "function" || kv.first == "kind")
                    what += (what.empty() ? "" : ", ") + (kv.first == "station" ? "station " + kv.second : kv.second);
        char head[96];
        // The dash is padded to the 6 characters that %6.1f gives, so the columns line up.
        char gap[16] = "     -";
        if (r.gap >= 0) std::snprintf(gap, sizeof gap, "%6.1f", r.gap);
        std::snprintf(head, sizeof head, "%10.6f  %s  %s  %-13s  ", r.time, r.sent ? "->" : "<-", gap,
                      VerdictName(r.verdict));
        Out(head + Hex(r.bytes) + (what.empty() ? "" : "  (" + what + ")") + (r.note.empty() ? "" : "  " + Printable(r.note)) +
            "\n");
    }
    if (!json) Out(std::to_string(records.size()) + (records.size() == 1 ? " frame\n" : " frames\n"));
    return Finish(EXIT_OK);
}

}  // namespace

void AddDecodeCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("decode", "explain a request or reply frame");
    sub->fallthrough();
    // The options are filled in during the parse, after this function has returned, so the shared
    // pointers keep their targets alive for the parser and the action.
    auto args = std::make_shared<std::vector<std::string>>();
    sub->add_option("bytes", *args, "the frame in hex: 01 03 00 64 00 0A 84 12, 0x01 0x03 ..., 010300640A8412")
        ->type_name("HEX...");
    auto type = std::make_shared<TypeText>();
    AddTypeOptions(*sub, *type);
    auto tracefile = std::make_shared<std::string>();
    sub->add_option("--trace", *tracefile, "show a trace file written by --trace-file instead")->option_text("FILE");
    ctx.OnParsed(sub, [&ctx, args, type, tracefile] {
        ctx.SetAction("decode", [args, type, tracefile](ToolContext& c) {
            // A trace file goes first, as it needs no bytes; giving both is refused because only
            // one could be shown.
            if (!tracefile->empty()) {
                if (!args->empty()) throw UsageError{"decode --trace " + *tracefile + ": a trace file or bytes, not both"};
                return DecodeTraceFile(*tracefile, c.options.json);
            }
            if (args->empty())
                throw UsageError{"decode: give the frame's bytes in hex, e.g. decode 01 03 00 64 00 0A 84 12"};
            std::string error;
            std::vector<std::uint8_t> bytes;
            if (!ParseHexBytes(*args, bytes, error)) throw UsageError{"decode: " + error};
            const ValueFormat format = ResolveType(*type, "decode");
            // A null pointer means no type was asked for, and AddTyped then adds nothing. It
            // points at the local format, so it is good only within this call.
            const ValueFormat* typed = type->Given() ? &format : nullptr;
            if (!c.options.json) Out(DecodeText(bytes, typed));
            // The exit code is EXIT_OK even when the CRC is bad or the length wrong, since
            // explaining such a frame is what the command is for.
            return Conclude(c.options.json, Json::array({DecodeJson(bytes, typed)}), EXIT_OK);
        });
    });
}

}  // namespace plctool
