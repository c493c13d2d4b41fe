/*
 * Turns the text of the type options into one checked ValueFormat. AddTypeOptions has CLI11 store
 * the texts in a TypeText; after parsing, ResolveType starts from the default format and replaces
 * only what was given. A text that does not parse, or a combination CheckFormat rejects, ends in a
 * UsageError.
 */
#include "typed.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "host/data/numbers.h"
#include "host/modbus.h"
#include "report.h"

namespace plctool {

using namespace plchost;

void AddTypeOptions(CLI::App& command, TypeText& t) {
    command.add_option("--type", t.type, "value type: u16 s16 hex u32 s32 f32 f64 str (default: plain words)")
        ->option_text("TYPE");
    command.add_option("--order", t.order, "byte order of 32- and 64-bit values and strings: ABCD CDAB BADC DCBA")
        ->option_text("ORDER");
    command.add_option("--scale", t.scale, "engineering value = raw * scale + offset")->option_text("X");
    command.add_option("--offset", t.offset, "added after the scale")->option_text("X");
}

namespace {

// Takes the option's name only for the message.
double Number(const std::string& option, const std::string& text) {
    double v = 0;
    if (!ParseReal(text, v))
        throw UsageError{"bad value '" + Shown(text) + "' for " + option + ": expected a number"};
    return v;
}

}  // namespace

ValueFormat ResolveType(const TypeText& t, const std::string& command) {
    ValueFormat f;
    if (!t.type.empty() && !ParseValueType(t.type, f.type))
        throw UsageError{command + ": bad value '" + Shown(t.type) + "' for --type: expected " + ValueTypeNames()};
    // Tested after parsing, because bool is a type the tags know but a command does not take.
    if (f.type == ValueType::boolean)
        throw UsageError{command + ": --type bool is for tags in bit areas; bit reads show bits already"};
    if (!t.order.empty() && !ParseByteOrder(t.order, f.order))
        throw UsageError{command + ": bad value '" + Shown(t.order) + "' for --order: expected ABCD, CDAB, BADC or DCBA"};
    if (!t.scale.empty()) f.scale = Number("--scale", t.scale);
    if (!t.offset.empty()) f.offset = Number("--offset", t.offset);
    // A str has no length yet at this point, so the check runs on a copy with length 1, and f is
    // returned with its own length untouched.
    ValueFormat check = f;
    if (check.type == ValueType::str) check.length = 1;
    std::string error;
    if (!CheckFormat(check, error)) throw UsageError{command + ": " + error};
    return f;
}

}  // namespace plctool
