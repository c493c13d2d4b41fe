#include "host/model/areas.h"

#include <charconv>

namespace plchost {

namespace {

// Holding-register areas, read with function 03 and written with 06 and 16.
constexpr Area wordareas[] = {
    {'N', AreaKind::word, 0x0000, true}, {'O', AreaKind::word, 0xA080, true},
    {'P', AreaKind::word, 0x7000, true}, {'Q', AreaKind::word, 0xB880, true},
    {'R', AreaKind::word, 0x5000, true}, {'a', AreaKind::word, 0x8000, true},
    {'c', AreaKind::word, 0x9000, true}, {'d', AreaKind::word, 0xA000, true},
    {'e', AreaKind::word, 0xBC80, true}, {'f', AreaKind::word, 0xC080, true},
    {'g', AreaKind::word, 0xC480, true}, {'h', AreaKind::word, 0xC4C0, true},
    {'i', AreaKind::word, 0xE4C0, true}, {'j', AreaKind::word, 0xF4C0, true},
    {'k', AreaKind::word, 0x29F0, true}, {'l', AreaKind::word, 0x0AB0, true},
    {'m', AreaKind::word, 0x39F0, true}, {'n', AreaKind::word, 0x1AB0, true},
    {'s', AreaKind::word, 0x6000, true},
};

// Coil areas, read with function 01 and written with 05; X and r are inputs.
constexpr Area bitareas[] = {
    {'C', AreaKind::bit, 0xE100, true},  {'E', AreaKind::bit, 0xE900, true},
    {'F', AreaKind::bit, 0x38D0, true},  {'H', AreaKind::bit, 0x7000, true},
    {'I', AreaKind::bit, 0x48D0, true},  {'J', AreaKind::bit, 0xD900, true},
    {'K', AreaKind::bit, 0x9000, true},  {'L', AreaKind::bit, 0xC100, true},
    {'M', AreaKind::bit, 0x0000, true},  {'S', AreaKind::bit, 0xE500, true},
    {'T', AreaKind::bit, 0xA000, true},  {'U', AreaKind::bit, 0xC000, true},
    {'V', AreaKind::bit, 0xB000, true},  {'X', AreaKind::bit, 0x5000, false},
    {'Y', AreaKind::bit, 0x6000, true},  {'p', AreaKind::bit, 0xC080, true},
    {'q', AreaKind::bit, 0x5100, true},  {'r', AreaKind::bit, 0x4100, false},
};

constexpr Area noarea = {'?', AreaKind::none, 0, false};

}  // namespace

Area FindArea(char letter) {
    for (const Area& a : wordareas)
        if (a.letter == letter) return a;
    for (const Area& a : bitareas)
        if (a.letter == letter) return a;
    return noarea;
}

Area AreaOfAddress(AreaKind kind, std::uint16_t address) {
    Area best = noarea;
    auto scan = [&](const auto& table) {
        for (const Area& a : table)
            if (a.base <= address && (best.kind == AreaKind::none || a.base > best.base)) best = a;
    };
    if (kind == AreaKind::word) scan(wordareas);
    if (kind == AreaKind::bit) scan(bitareas);
    return best;
}

std::int32_t LastElement(const Area& area) { return 0xFFFF - area.base; }

bool ElementsFit(const Area& area, std::int32_t first, unsigned long n, std::string& error) {
    const std::string letter(1, area.letter);
    const long long last = static_cast<long long>(first) + static_cast<long long>(n ? n : 1) - 1;
    if (first >= 0 && last <= LastElement(area)) return true;
    error = letter + std::to_string(first) + (last > first ? ".." + letter + std::to_string(last) : std::string()) +
            (last > first ? " run" : " lies") + " past the end of the 16-bit Modbus address space; the last element of " +
            letter + " is " + letter + std::to_string(LastElement(area));
    return false;
}

std::string Letters(AreaKind kind) {
    std::string s;
    auto add = [&](const auto& table) {
        for (const Area& a : table) {
            if (!s.empty()) s += ' ';
            s += a.letter;
        }
    };
    if (kind == AreaKind::word) add(wordareas);
    if (kind == AreaKind::bit) add(bitareas);
    return s;
}

bool ParseElement(const std::string& text, Area& area, std::int32_t& element, std::string& error) {
    if (text.empty()) {
        error = "empty element: expected an area letter and a number, e.g. N100";
        return false;
    }
    // Messages show a short prefix of a long input.
    const std::string shown = text.size() > 20 ? text.substr(0, 20) + "..." : text;
    area = FindArea(text[0]);
    if (area.kind == AreaKind::none) {
        error = "unknown area letter '" + text.substr(0, 1) + "' in '" + shown + "' (word areas: " +
                Letters(AreaKind::word) + "; bit areas: " + Letters(AreaKind::bit) + ")";
        return false;
    }
    const char* first = text.data() + 1;
    const char* last = text.data() + text.size();
    unsigned number = 0;
    const auto r = std::from_chars(first, last, number, 10);
    // Digits only: from_chars takes no sign or space, and must use them all.
    if (first == last || r.ec != std::errc() || r.ptr != last || number > 65535) {
        error = "bad element number in '" + shown + "': expected 0 to 65535 after the letter, e.g. " +
                text.substr(0, 1) + "100";
        return false;
    }
    element = static_cast<std::int32_t>(number);
    return true;
}

}  // namespace plchost
