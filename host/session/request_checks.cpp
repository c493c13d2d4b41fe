// A command's call checked against the area it names, before the driver
// builds anything.
#include <string>

#include "host/session/session_parts.h"

namespace plchost {
namespace session_parts {

bool Check(const char* call, char letter, AreaKind kind, bool write, std::int32_t first, std::size_t count,
           unsigned long most, const char* unit, unsigned long perunit, Ask& ask, std::string& error) {
    // Counts past most are refused below, before elements is used.
    ask = {call, FindArea(letter), first, count > most ? 0ul : static_cast<unsigned long>(count) * perunit};
    const std::string head = std::string(call) + " " + std::string(1, letter) + std::to_string(first) + ": ";
    // This has to come before the kind test, whose message calls whatever is not a word area a bit
    // area and would misname an unknown letter.
    if (ask.area.kind == AreaKind::none) {
        error = head + "no area has the letter '" + std::string(1, letter) + "'";
        return false;
    }
    if (ask.area.kind != kind) {
        error = head + std::string(1, letter) + " is a " + (ask.area.kind == AreaKind::word ? "word" : "bit") +
                " area; " + call + " works on " + (kind == AreaKind::word ? "word" : "bit") + " areas";
        return false;
    }
    if (write && !ask.area.writable) {
        error = head + std::string(1, letter) + " is an input area and cannot be written";
        return false;
    }
    // The count is judged in the call's own unit, not in elements: 3 units of 16 are 48 elements
    // but count as 3 here. A count past most has left elements at 0, so it must not get further.
    if (count < 1 || count > most) {
        error = head + std::to_string(count) + " " + unit + ": " + call + " takes 1 to " + std::to_string(most) + " " +
                unit;
        return false;
    }
    std::string why;
    // The range is tested in elements, so a call that counts in groups is held to the last element
    // of its last group.
    if (!ElementsFit(ask.area, first, ask.elements, why)) {
        error = head + why;
        return false;
    }
    return true;
}

}  // namespace session_parts
}  // namespace plchost
