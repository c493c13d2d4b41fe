// A step: one command of the line that 'then' chains (read, write, set,
// block-read, block-write), checked and ready to build; its names in
// reports, the fields its JSON result starts with, and the driver's plan
// for it.
#ifndef PLCRTU_TOOL_STEPS_H
#define PLCRTU_TOOL_STEPS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/areas.h"
#include "host/data/values.h"
#include "host/session/driver.h"

namespace plctool {

using namespace plchost;

// One command of the line, checked and ready to build.
struct Step {
    std::string text;  // the command as typed, for headings and messages
    Operation op = Operation::read;
    Area area{};
    std::int32_t element = 0;
    unsigned count = 0;  // words, or bits for a bit read
    std::vector<std::uint16_t> words;
    bool on = false;
    bool typed = false;  // --type and friends: count and words are in registers
    ValueFormat format;
    // Set when the elements run past the end of the area's part of the
    // 16-bit address space, where the driver's address wraps into other
    // areas: such a step is refused, and frames shows it with this warning.
    std::string wraps;
};

// "N100 .. N109" and friends, for reports.
std::string ElementName(const Step& s, long offset);
std::string RangeName(const Step& s, unsigned n);

// The fields every JSON result of a step starts with.
nlohmann::ordered_json StepJson(const Step& s, unsigned station);

// The driver's plan for one step, or why it built none.
plchost::Error BuildPlan(Driver& d, const Step& s, std::uint8_t station, Plan& plan);

}  // namespace plctool

#endif
