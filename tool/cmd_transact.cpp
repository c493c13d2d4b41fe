// read, write, set, block-read, block-write: the commands that talk to a
// controller, chained with 'then' on one connection.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "host/data/bits.h"
#include "host/data/textfile.h"
#include "host/modbus.h"
#include "report.h"
#include "typed.h"

namespace plctool {

namespace {

// What one reply can carry: a byte count of one byte.
constexpr unsigned MAXREADWORDS = modbus::MAXREADREGS;

constexpr std::size_t WORDS_PER_LINE = 8;

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s;
}

unsigned CountArg(const std::vector<std::string>& a, std::size_t i, unsigned lo, unsigned hi, const char* what,
                  const std::string& hint) {
    unsigned long long v;
    if (i >= a.size()) throw UsageError{a[0] + ": missing the count of " + what};
    if (!ParseNumber(a[i], lo, hi, v))
        throw UsageError{a[0] + " " + a[1] + ": bad count '" + Shown(a[i]) + "': " + what + " from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + hint};
    return static_cast<unsigned>(v);
}

// read ELEMENT [COUNT] --type T: COUNT values of the type (for str, one string
// of COUNT characters); the step reads their registers.
Step TypedRead(const std::vector<std::string>& a, Step s) {
    const bool block = s.op == Operation::blockread;
    const unsigned most = block ? MAXWORDS : MAXREADWORDS;
    const bool str = s.format.type == ValueType::str;
    const unsigned size = str ? 1 : RegisterCount(s.format);
    const unsigned values = a.size() > 2 ? CountArg(a, 2, 1, str ? std::min(2 * most, 250u) : most / size,
                                                    str ? "characters" : "values",
                                                    "; " + std::to_string(most) + " registers at most")
                                         : 1;
    if (a.size() > 3) throw UsageError{a[0] + ": unexpected '" + Shown(a[3]) + "' after the count"};
    if (str) s.format.length = values;
    s.count = str ? RegisterCount(s.format) : values * size;
    if (static_cast<unsigned long>(s.element) + s.count > 65536)
        throw UsageError{a[0] + " " + a[1] + ": the count runs past element 65535"};
    return s;
}

// write ELEMENT --type T VALUE...: each value encoded into its registers,
// checked for range and exactness.
Step TypedWrite(const std::vector<std::string>& a, Step s) {
    const bool block = s.op == Operation::blockwrite;
    for (std::size_t i = 2; i < a.size(); ++i) {
        ValueFormat f = s.format;
        if (f.type == ValueType::str) f.length = static_cast<unsigned>(std::max<std::size_t>(a[i].size(), 1));
        std::vector<std::uint16_t> words;
        std::string error;
        if (!Encode(f, a[i], words, error))
            throw UsageError{a[0] + " " + a[1] + ": " + error + " (value " + std::to_string(i - 1) + ")"};
        s.words.insert(s.words.end(), words.begin(), words.end());
    }
    const unsigned most = block ? MAXBLOCKWORDS : MAXWORDS;
    if (s.words.empty()) throw UsageError{a[0] + " " + a[1] + ": no values to write"};
    if (s.words.size() > most)
        throw UsageError{a[0] + " " + a[1] + ": " + std::to_string(s.words.size()) + " registers, the most is " +
                         std::to_string(most) + " registers"};
    s.count = static_cast<unsigned>(s.words.size());
    return s;
}

// The values of a typed read, decoded from its registers.
std::vector<Value> TypedValues(const Step& s, const std::vector<std::uint16_t>& words) {
    std::vector<Value> v;
    const unsigned size = RegisterCount(s.format);
    for (std::size_t at = 0; at + size <= words.size(); at += size) v.push_back(Decode(s.format, &words[at]));
    return v;
}

// Notes elements that run past the end of the area's part of the address
// space (see Step::wraps).
Step CheckWraps(Step s) {
    const bool bits = s.area.kind == AreaKind::bit;
    // A bit read reads whole groups of 16: the last bits of an area sit in a
    // group that runs past it.
    const unsigned long elements =
        s.op == Operation::setbit ? 1 : s.op == Operation::read && bits ? 16ul * BitGroups(s.count) : s.count;
    if (!ElementsFit(s.area, s.element, elements, s.wraps)) s.wraps = s.text + ": " + s.wraps;
    return s;
}

// a: the command's name and its arguments as typed.
Step ParseStep(const std::vector<std::string>& a, Operation op, const std::string& from, const TypeText& type) {
    Step s;
    s.text = Shown(Join(a), 80);
    s.op = op;
    const std::string& cmd = a[0];
    if (a.size() < 2) throw UsageError{cmd + ": missing the element, e.g. " + cmd + " N100"};
    std::string err;
    if (!ParseElement(a[1], s.area, s.element, err)) throw UsageError{cmd + ": " + err};
    const bool word = s.area.kind == AreaKind::word;
    const std::string letter(1, s.area.letter);
    if (type.Given()) {
        if (!word || op == Operation::setbit)
            throw UsageError{cmd + " " + a[1] + ": --type is for words; " + letter + " is a bit area"};
        s.typed = true;
        s.format = ResolveType(type, cmd);
        if (op == Operation::blockwrite && !from.empty())
            throw UsageError{"block-write --from: the file holds plain words; typed values go on the command line"};
        return CheckWraps(op == Operation::read || op == Operation::blockread ? TypedRead(a, s) : TypedWrite(a, s));
    }

    switch (s.op) {
    case Operation::read:
        if (word)
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADWORDS, "words",
                                              "; one reply carries at most 125 words, block-read takes up to 640")
                                   : 1;
        else
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADBITS, "bits", "; one reply carries at most 2000") : 1;
        if (a.size() > 3) throw UsageError{cmd + ": unexpected '" + Shown(a[3]) + "' after the count"};
        break;
    case Operation::blockread:
        if (!word) throw UsageError{"block-read " + a[1] + ": " + letter + " is a bit area; block-read reads words"};
        s.count = CountArg(a, 2, 1, MAXWORDS, "words", "");
        if (a.size() > 3) throw UsageError{cmd + ": unexpected '" + Shown(a[3]) + "' after the count"};
        break;
    case Operation::setbit:
        if (word) throw UsageError{"set " + a[1] + ": " + letter + " is a word area; set switches bits (use write)"};
        if (!s.area.writable) throw UsageError{"set " + a[1] + ": " + letter + " is an input area and cannot be written"};
        if (a.size() != 3) throw UsageError{"set " + a[1] + ": expected one value, on or off"};
        if (a[2] == "on" || a[2] == "1") s.on = true;
        else if (a[2] == "off" || a[2] == "0") s.on = false;
        else throw UsageError{"set " + a[1] + ": bad value '" + Shown(a[2]) + "': expected on or off"};
        break;
    case Operation::write:
    case Operation::blockwrite: {
        const bool block = s.op == Operation::blockwrite;
        if (!word)
            throw UsageError{cmd + " " + a[1] + ": " + letter + " is a bit area; " +
                             (block ? "block-write writes words" : "write writes words (use set for a bit)")};
        if (block && !from.empty()) {
            if (a.size() > 2) throw UsageError{"block-write: values come from --from " + from + " or the arguments, not both"};
            s.words = ReadValuesFile(from, MAXBLOCKWORDS);
        } else {
            for (std::size_t i = 2; i < a.size(); ++i) {
                std::uint16_t w;
                if (!ParseWord(a[i], w))
                    throw UsageError{cmd + " " + a[1] + ": bad value '" + Shown(a[i]) + "' (value " +
                                     std::to_string(i - 1) + "): " + WORD_HELP};
                s.words.push_back(w);
            }
        }
        const unsigned most = block ? MAXBLOCKWORDS : MAXWORDS;
        if (s.words.empty()) throw UsageError{cmd + " " + a[1] + ": no values to write"};
        if (s.words.size() > most)
            throw UsageError{cmd + " " + a[1] + ": " + std::to_string(s.words.size()) + " values, the most is " +
                             std::to_string(most) + " words" + (block ? "" : " (block-write takes up to 3200)")};
        s.count = static_cast<unsigned>(s.words.size());
        break;
    }
    }
    return CheckWraps(s);
}

template <typename T>
Json Values(const std::vector<T>& v) {
    Json a = Json::array();
    for (const T& x : v) a.push_back(unsigned(x));
    return a;
}

Json ResultJson(const Step& s, unsigned station, const std::vector<std::uint16_t>& words,
                const std::vector<std::uint8_t>& bits) {
    Json j = StepJson(s, station);
    j["ok"] = true;
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    if (s.op == Operation::setbit) j["value"] = s.on ? 1 : 0;
    else j["count"] = s.count;
    if (reading && s.typed) {
        j["type"] = ValueTypeName(s.format.type);
        j["order"] = ByteOrderName(s.format.order);
        Json typed = Json::array();
        for (const Value& v : TypedValues(s, words)) typed.push_back(JsonValue(s.format, v));
        j["values"] = typed;
        j["registers"] = Values(words);
    } else if (reading) j["values"] = s.area.kind == AreaKind::bit ? Values(bits) : Values(words);
    else if (s.op != Operation::setbit) j["values"] = Values(s.words);
    return j;
}

std::string ResultText(const Step& s, unsigned station, const std::vector<std::uint16_t>& words,
                       const std::vector<std::uint8_t>& bits) {
    std::string os;
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    const std::string head = "station " + std::to_string(station) + ": ";
    char line[160];
    if (s.op == Operation::setbit) {
        os += head + ElementName(s, 0) + " set " + (s.on ? "on" : "off") + "\n";
    } else if (!reading) {
        os += head + "wrote " + std::to_string(s.count) + (s.count == 1 ? " word" : " words") + ", " +
              RangeName(s, s.count) + "\n";
    } else if (s.area.kind == AreaKind::word && s.typed) {
        const std::vector<Value> values = TypedValues(s, words);
        std::string type = ValueTypeName(s.format.type);
        if (s.format.type == ValueType::str) type += ":" + std::to_string(s.format.length);
        os += head + RangeName(s, s.count) + " (" + std::to_string(values.size()) + " " + type + " " +
              ByteOrderName(s.format.order) + (values.size() == 1 ? " value)\n" : " values)\n");
        os += "element    value\n";
        const unsigned size = RegisterCount(s.format);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::snprintf(line, sizeof line, "%-10s ", ElementName(s, static_cast<long>(i * size)).c_str());
            os += line + Printable(FormatValue(s.format, values[i])) + "\n";
        }
    } else if (s.area.kind == AreaKind::word) {
        os += head + RangeName(s, s.count) + " (" + std::to_string(s.count) + (s.count == 1 ? " word)\n" : " words)\n");
        if (words.size() <= WORDS_PER_LINE) {
            // The signed view beside the plain one, as mbpoll shows words.
            os += "element        value    hex  signed\n";
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::snprintf(line, sizeof line, "%-10s %9u   %s  %6d\n", ElementName(s, static_cast<long>(i)).c_str(),
                              unsigned(words[i]), Hex4(words[i]).c_str(), int(static_cast<std::int16_t>(words[i])));
                os += line;
            }
        } else {
            // Long reads as a grid, eight words to a line.
            os += "element        +0     +1     +2     +3     +4     +5     +6     +7\n";
            for (std::size_t i = 0; i < words.size(); i += WORDS_PER_LINE) {
                std::snprintf(line, sizeof line, "%-10s", ElementName(s, static_cast<long>(i)).c_str());
                os += line;
                for (std::size_t j = i; j < i + WORDS_PER_LINE && j < words.size(); ++j) {
                    std::snprintf(line, sizeof line, " %6u", unsigned(words[j]));
                    os += line;
                }
                os += "\n";
            }
        }
    } else {
        os += head + RangeName(s, s.count) + " (" + std::to_string(s.count) + (s.count == 1 ? " bit)\n" : " bits)\n");
        os += "element    +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +10 +11 +12 +13 +14 +15\n";
        for (std::size_t g = 0; g * 16 < bits.size(); ++g) {
            std::snprintf(line, sizeof line, "%-10s", ElementName(s, static_cast<long>(16 * g)).c_str());
            os += line;
            for (std::size_t j = 0; j < 16 && 16 * g + j < bits.size(); ++j)
                os += std::string(j < 10 ? "  " : "   ") + std::to_string(int(bits[16 * g + j]));
            os += "\n";
        }
    }
    return os;
}

int RunTransactions(ToolContext& ctx) {
    const CommonOptions& o = ctx.options;
    const bool many = o.stations.size() > 1;
    for (const Step& s : ctx.steps) {
        if (many && s.op != Operation::read) OneStation(o, s.text);
        if (!s.wraps.empty()) throw UsageError{s.wraps};
    }
    Line line;
    std::string error;
    Json results = Json::array();
    // A device another program holds is the user's to sort out, as a wrong option is.
    if (!OpenLine(o, line, error)) return Conclude(o.json, results, DeviceInUse(error) ? EXIT_USAGE : EXIT_FAILED, error);
    Session& session = *line.session;
    // A station list: one block of output per station; a station that fails
    // is reported in its block and the others are still read.
    std::string failure;
    for (unsigned each : o.stations) {
        const auto station = static_cast<std::uint8_t>(each);
        if (many && !o.json) Out("== station " + std::to_string(each) + "\n");
        for (const Step& s : ctx.steps) {
            if (ctx.steps.size() > 1 && !o.json) Out("== " + s.text + "\n");
            line.trace->Note(s.text + " (" + line.transport->Name() + ")");
            std::vector<std::uint16_t> words;
            std::vector<std::uint8_t> bits;
            bool ok = false;
            const auto count = static_cast<std::uint16_t>(s.count);
            if (s.op == Operation::blockread) ok = session.BlockRead(s.area.letter, station, s.element, count, words, error);
            else if (s.op == Operation::read && s.area.kind == AreaKind::bit)
                ok = ReadBitCount(session, s.area.letter, station, s.element, s.count, bits, error);
            else if (s.op == Operation::read) ok = session.ReadWords(s.area.letter, station, s.element, count, words, error);
            else if (s.op == Operation::write) ok = session.WriteWords(s.area.letter, station, s.element, s.words, error);
            else if (s.op == Operation::setbit) ok = session.SetBit(s.area.letter, station, s.element, s.on, error);
            else ok = session.BlockWrite(s.area.letter, station, s.element, s.words, error);
            if (!ok) {
                Json failed = StepJson(s, each);
                failed["ok"] = false;
                failed["error"] = error;
                results.push_back(failed);
                const std::string why = (many ? "station " + std::to_string(each) + ": " : "") + s.text + ": " + error;
                if (!many) return Conclude(o.json, results, EXIT_FAILED, why);
                Fail(why);
                if (failure.empty()) failure = why;
                continue;
            }
            if (o.json) results.push_back(ResultJson(s, each, words, bits));
            else Out(ResultText(s, each, words, bits));
        }
    }
    return Conclude(o.json, results, failure.empty() ? EXIT_OK : EXIT_FAILED, failure, true);
}

struct TransactCommand {
    const char* name;
    Operation op;
    const char* args;
    const char* help;
};

const TransactCommand COMMANDS[] = {
    {"read", Operation::read, "ELEMENT [COUNT]", "read COUNT words (bit areas: COUNT bits)"},
    {"write", Operation::write, "ELEMENT VALUE...", "write words (function 06 for one, 16 for more)"},
    {"set", Operation::setbit, "ELEMENT on|off", "switch one bit"},
    {"block-read", Operation::blockread, "ELEMENT COUNT", "read up to 640 words in frames of 32"},
    {"block-write", Operation::blockwrite, "ELEMENT VALUE...", "write up to 3200 words in frames of 32 (or --from FILE)"},
};

}  // namespace

void AddTransactCommands(CLI::App& app, ToolContext& ctx) {
    if (!ctx.runsteps) ctx.runsteps = RunTransactions;
    for (const TransactCommand& c : COMMANDS) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        sub->fallthrough();
        auto args = std::make_shared<std::vector<std::string>>();
        auto from = std::make_shared<std::string>();
        sub->add_option("args", *args, c.args)->type_name(c.args);
        auto type = std::make_shared<TypeText>();
        if (c.op != Operation::setbit) AddTypeOptions(*sub, *type);
        if (c.op == Operation::blockwrite)
            sub->add_option("--from", *from, "the values from a file: separated by spaces or commas, # comments")
                ->option_text("FILE");
        const std::string name = c.name;
        const Operation op = c.op;
        ctx.OnParsed(sub, [&ctx, sub, name, op, args, from, type] {
            const CLI::Option* tags = sub->get_option_no_throw("--tags");
            if (tags && tags->count()) return;  // read --tags: see cmd_poll.cpp
            std::vector<std::string> a{name};
            a.insert(a.end(), args->begin(), args->end());
            ctx.steps.push_back(ParseStep(a, op, from->empty() ? ctx.text.from : *from, *type));
        });
    }
}

}  // namespace plctool
