// read, write, set, block-read, block-write: the commands that talk to a
// controller, chained with 'then' on one connection.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "host/modbus.h"
#include "report.h"

namespace plctool {

namespace {

// What one reply can carry: a byte count of one byte.
constexpr unsigned MAXREADWORDS = modbus::MAXREADREGS;
constexpr unsigned MAXREADGROUPS = 125;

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

// a: the command's name and its arguments as typed.
Step ParseStep(const std::vector<std::string>& a, Operation op, const std::string& from) {
    Step s;
    s.text = Join(a);
    s.op = op;
    const std::string& cmd = a[0];
    if (a.size() < 2) throw UsageError{cmd + ": missing the element, e.g. " + cmd + " N100"};
    std::string err;
    if (!ParseElement(a[1], s.area, s.element, err)) throw UsageError{cmd + ": " + err};
    const bool word = s.area.kind == AreaKind::word;
    const std::string letter(1, s.area.letter);

    switch (s.op) {
    case Operation::read:
        if (word)
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADWORDS, "words",
                                              "; one reply carries at most 125 words, block-read takes up to 640")
                                   : 1;
        else
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADGROUPS, "groups of 16 bits",
                                              "; one reply carries at most 125 groups")
                                   : 1;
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
            s.words = ReadValuesFile(from);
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
                             std::to_string(most) + (block ? "" : " (block-write takes up to 3200)")};
        s.count = static_cast<unsigned>(s.words.size());
        break;
    }
    }
    return s;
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
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    if (s.op == Operation::setbit) j["value"] = s.on ? 1 : 0;
    else j["count"] = s.count;
    if (reading) j["values"] = s.area.kind == AreaKind::bit ? Values(bits) : Values(words);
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
    } else if (s.area.kind == AreaKind::word) {
        os += head + RangeName(s, s.count) + " (" + std::to_string(s.count) + (s.count == 1 ? " word)\n" : " words)\n");
        if (words.size() <= WORDS_PER_LINE) {
            os += "element        value    hex\n";
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::snprintf(line, sizeof line, "%-10s %9u   %s\n", ElementName(s, static_cast<long>(i)).c_str(),
                              unsigned(words[i]), Hex4(words[i]).c_str());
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
        os += head + RangeName(s, 16 * s.count) + " (" + std::to_string(16 * s.count) + " bits)\n";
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
    if (o.station < modbus::STATION_MIN || o.station > modbus::STATION_MAX)
        throw UsageError{"bad station " + std::to_string(o.station) + ": a controller answers as station 1 to 247"};
    Line line;
    std::string error;
    if (!OpenLine(o, line, error)) return Fail(error);
    const auto station = static_cast<std::uint8_t>(o.station);
    Session& session = *line.session;
    Json results = Json::array();
    for (const Step& s : ctx.steps) {
        if (ctx.steps.size() > 1 && !o.json) Out("== " + s.text + "\n");
        line.trace->Note(s.text + " (" + line.transport->Name() + ")");
        std::vector<std::uint16_t> words;
        std::vector<std::uint8_t> bits, data;
        bool ok = false;
        const auto count = static_cast<std::uint16_t>(s.count);
        if (s.op == Operation::blockread) ok = session.BlockRead(s.area.letter, station, s.element, count, words, error);
        else if (s.op == Operation::read && s.area.kind == AreaKind::bit)
            ok = session.ReadBits(s.area.letter, station, s.element, count, bits, error);
        else if (s.op == Operation::read) ok = session.ReadWords(s.area.letter, station, s.element, count, words, error);
        else ok = session.Run(BuildPlan(line.driver, s, station), data, error);
        if (!ok) return Fail(s.text + ": " + error);
        if (o.json) results.push_back(ResultJson(s, o.station, words, bits));
        else Out(ResultText(s, o.station, words, bits));
    }
    if (o.json) Out(Dump(results.size() == 1 ? results[0] : results) + "\n");
    return Finish(EXIT_OK);
}

struct TransactCommand {
    const char* name;
    Operation op;
    const char* args;
    const char* help;
};

const TransactCommand COMMANDS[] = {
    {"read", Operation::read, "ELEMENT [COUNT]", "read COUNT words (bit areas: COUNT groups of 16 bits)"},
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
        if (c.op == Operation::blockwrite)
            sub->add_option("--from", *from, "the values from a file: separated by spaces or commas, # comments")
                ->option_text("FILE");
        const std::string name = c.name;
        const Operation op = c.op;
        ctx.OnParsed(sub, [&ctx, name, op, args, from] {
            std::vector<std::string> a{name};
            a.insert(a.end(), args->begin(), args->end());
            ctx.steps.push_back(ParseStep(a, op, from->empty() ? ctx.text.from : *from));
        });
    }
}

}  // namespace plctool
