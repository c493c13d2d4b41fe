// What a step did, as text and as JSON: a write's count, a bit set, and a
// read's values, plain (with the signed view, or a grid for long reads),
// typed, or as bits in their groups of 16.
#include "step_results.h"

#include <cstdio>

#include "host/data/textfile.h"
#include "host/data/values.h"
#include "host/modbus.h"

namespace plctool {

namespace {

// The heading of the grid in ResultText spells out +0 to +7, so the two must change together.
constexpr std::size_t WORDS_PER_LINE = 8;

// The values of a typed read, decoded from its registers.
std::vector<Value> TypedValues(const Step& s, const std::vector<std::uint16_t>& words) {
    // Takes the registers in steps of one value's size: an f32 fills two, so four registers give
    // the values at 0 and 2. Registers left at the end that do not fill a value are dropped. The
    // size must not be 0, or the loop would never advance; a str format therefore needs its length
    // set before it comes here.
    std::vector<Value> v;
    const unsigned size = RegisterCount(s.format);
    for (std::size_t at = 0; at + size <= words.size(); at += size) v.push_back(Decode(s.format, &words[at]));
    return v;
}

// Serves both the words and the bits of a result; each element is widened to unsigned, so bytes
// too come out as numbers.
template <typename T>
Json Values(const std::vector<T>& v) {
    Json a = Json::array();
    for (const T& x : v) a.push_back(unsigned(x));
    return a;
}

}  // namespace

// Called for a step that succeeded, as "ok" is set without a check. The fields of StepJson come
// first, then those that depend on the operation.
Json ResultJson(const Step& s, unsigned station, const std::vector<std::uint16_t>& words,
                const std::vector<std::uint8_t>& bits) {
    Json j = StepJson(s, station);
    j["ok"] = true;
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    // A bit set has one value and no count. For a typed step the count is in registers, so two f32
    // values show a count of 4.
    if (s.op == Operation::setbit) j["value"] = s.on ? 1 : 0;
    else j["count"] = s.count;
    // The raw registers go out beside the decoded values, so a reader can check the type and the
    // order against them.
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

// Picks one of five layouts: a line for a bit set or a write, and for reads a typed list, a word
// list or grid, or rows of bits. The typed test must come before the plain word one, which would
// also match a typed step.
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
            // A value is named by its first register, so the offset is i times the size: f32
            // values read from N100 are listed as N100, N102, N104.
            std::snprintf(line, sizeof line, "%-10s ", ElementName(s, static_cast<long>(i * size)).c_str());
            // The value is appended to the string and not printed into line, so a long str is not
            // cut at the buffer's size.
            os += line + Printable(FormatValue(s.format, values[i])) + "\n";
        }
    } else if (s.area.kind == AreaKind::word) {
        os += head + RangeName(s, s.count) + " (" + std::to_string(s.count) + (s.count == 1 ? " word)\n" : " words)\n");
        if (words.size() <= WORDS_PER_LINE) {
            // The signed view beside the plain one, as mbpoll shows words.
            os += "element        value    hex  signed\n";
            // The cast reads the same 16 bits as two's complement: 65534 shows -2 in the signed
            // column.
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::snprintf(line, sizeof line, "%-10s %9u   %s  %6d\n", ElementName(s, static_cast<long>(i)).c_str(),
                              unsigned(words[i]), Hex4(words[i]).c_str(), int(static_cast<std::int16_t>(words[i])));
                os += line;
            }
        } else {
            // Long reads as a grid, eight words to a line.
            os += "element        +0     +1     +2     +3     +4     +5     +6     +7\n";
            // Each row is named by its first element: 20 words from N100 give rows N100, N108 and
            // N116, and the second bound of the inner loop ends the last one after four.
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
        // Rows of 16 bits, the last one possibly short: 20 bits give a full row and one of four.
        for (std::size_t g = 0; g * 16 < bits.size(); ++g) {
            std::snprintf(line, sizeof line, "%-10s", ElementName(s, static_cast<long>(16 * g)).c_str());
            os += line;
            // From +10 on the headings are a character wider, so those bits get one more space to
            // stay under them.
            for (std::size_t j = 0; j < 16 && 16 * g + j < bits.size(); ++j)
                os += std::string(j < 10 ? "  " : "   ") + std::to_string(int(bits[16 * g + j]));
            os += "\n";
        }
    }
    return os;
}

}  // namespace plctool
