// A step from the words of its command: the element, the count or the
// values, typed or plain, each checked against what one request or one
// block can carry, so that every error names the argument as typed.
#include "parse_step.h"

#include <algorithm>

#include "host/data/bits.h"
#include "host/modbus.h"
#include "parse_values.h"
#include "report.h"

namespace plctool {

namespace {

// What one reply can carry: a byte count of one byte.
constexpr unsigned MAXREADWORDS = modbus::MAXREADREGS;

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s;
}

unsigned CountArg(const std::vector<std::string>& a, std::size_t i, unsigned lo, unsigned hi, const char* what,
                  const std::string& hint) {
    // Callers whose count is optional test a.size() themselves and fall back to 1; calling this
    // without that test makes the count mandatory. The bad-count message reads a[1], which exists
    // because counts are looked up at index 2.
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
    // The limit is in registers, not values, so it is divided by the size of the type below. A
    // type of two registers in a plain read gives 125 / 2 = 62 values, 124 registers. A string's
    // count is in characters instead, and capped at 250 for either command.
    const unsigned most = block ? MAXWORDS : MAXREADWORDS;
    const bool str = s.format.type == ValueType::str;
    const unsigned size = str ? 1 : RegisterCount(s.format);
    const unsigned values = a.size() > 2 ? CountArg(a, 2, 1, str ? std::min(2 * most, 250u) : most / size,
                                                    str ? "characters" : "values",
                                                    "; " + std::to_string(most) + " registers at most")
                                         : 1;
    if (a.size() > 3) throw UsageError{a[0] + ": unexpected '" + Shown(a[3]) + "' after the count"};
    // The length has to be in the format before RegisterCount is asked on the next line, as a
    // string's register count depends on it. For other types the count is simply values times
    // size.
    if (str) s.format.length = values;
    s.count = str ? RegisterCount(s.format) : values * size;
    // The sum is one past the last element, so 65536 itself is allowed: element 65530 with 6
    // registers ends at 65535 and passes, with 7 it is refused.
    if (static_cast<unsigned long>(s.element) + s.count > 65536)
        throw UsageError{a[0] + " " + a[1] + ": the count runs past element 65535"};
    return s;
}

// write ELEMENT --type T VALUE...: each value encoded into its registers,
// checked for range and exactness.
Step TypedWrite(const std::vector<std::string>& a, Step s) {
    const bool block = s.op == Operation::blockwrite;
    for (std::size_t i = 2; i < a.size(); ++i) {
        // A copy for each value, so that a string's length, taken from its own argument and at
        // least 1, does not carry over to the next value or into the step's format.
        ValueFormat f = s.format;
        if (f.type == ValueType::str) f.length = static_cast<unsigned>(std::max<std::size_t>(a[i].size(), 1));
        std::vector<std::uint16_t> words;
        std::string error;
        if (!Encode(f, a[i], words, error))
            throw UsageError{a[0] + " " + a[1] + ": " + error + " (value " + std::to_string(i - 1) + ")"};
        // Registers are appended in the order typed with no gaps, so three values of two registers
        // each fill six consecutive elements. The limits below therefore count registers, not
        // arguments.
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

// Notes elements that run past the end of the area's part of the address
// space (see Step::wraps).
Step CheckWraps(Step s) {
    // A set leaves s.count alone, so its single element is passed as 1 below. A read of 20 bits is
    // measured as 32, two whole groups.
    const bool bits = s.area.kind == AreaKind::bit;
    // A bit read reads whole groups of 16: the last bits of an area sit in a
    // group that runs past it.
    const unsigned long elements =
        s.op == Operation::setbit ? 1 : s.op == Operation::read && bits ? 16ul * BitGroups(s.count) : s.count;
    // ElementsFit writes its explanation into s.wraps, and the step's text is put in front of it.
    // Nothing is thrown here, unlike the other checks, because the caller decides what to do with
    // such a step.
    if (!ElementsFit(s.area, s.element, elements, s.wraps)) s.wraps = s.text + ": " + s.wraps;
    return s;
}

}  // namespace

// Expects a[0] to be present, as it is read before the size is checked. The element is parsed
// first because the area it names decides which arguments are legal; typed steps then leave
// through TypedRead or TypedWrite, plain ones through the switch, and both end in CheckWraps.
Step ParseStep(const std::vector<std::string>& a, Operation op, const std::string& from, const TypeText& type) {
    Step s;
    // Set before anything is checked, since CheckWraps puts this text in front of its message.
    // Shown is given 80 here for what may be a long list of values.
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
        // Set was refused above, so whatever is not a read here is a write or a block-write.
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
        // No default here: without --type, a block-read lacking its count is refused by CountArg.
        // With --type, TypedRead takes a missing count as 1.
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
        // A --from file is looked at for block-write alone; a plain write goes on to its typed
        // values whatever from holds.
        if (block && !from.empty()) {
            if (a.size() > 2) throw UsageError{"block-write: values come from --from " + from + " or the arguments, not both"};
            // The reader stops at the same limit and names the place in the file, so the size
            // check further down is there for values typed as arguments.
            s.words = ReadValuesFile(from, MAXBLOCKWORDS);
        } else {
            // Values start at a[2], so i - 1 in the message counts them from 1: a bad a[3] is
            // reported as value 2.
            for (std::size_t i = 2; i < a.size(); ++i) {
                std::uint16_t w;
                if (!ParseWord(a[i], w))
                    throw UsageError{cmd + " " + a[1] + ": bad value '" + Shown(a[i]) + "' (value " +
                                     std::to_string(i - 1) + "): " + WORD_HELP};
                s.words.push_back(w);
            }
        }
        const unsigned most = block ? MAXBLOCKWORDS : MAXWORDS;
        // Catches both a command without values and a file holding only blanks and comments.
        if (s.words.empty()) throw UsageError{cmd + " " + a[1] + ": no values to write"};
        if (s.words.size() > most)
            throw UsageError{cmd + " " + a[1] + ": " + std::to_string(s.words.size()) + " values, the most is " +
                             std::to_string(most) + " words" + (block ? "" : " (block-write takes up to 3200)")};
        // The count follows from the words gathered, and CheckWraps below measures the step by it.
        s.count = static_cast<unsigned>(s.words.size());
        break;
    }
    }
    return CheckWraps(s);
}

}  // namespace plctool
