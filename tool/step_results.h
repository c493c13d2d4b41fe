// The report of a step that succeeded: its values as the text output
// shows them, and its JSON object of the --json envelope.
#ifndef PLCRTU_TOOL_STEP_RESULTS_H
#define PLCRTU_TOOL_STEP_RESULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"
#include "steps.h"

namespace plctool {

// words: what a word read returned; bits: what a bit read returned.
Json ResultJson(const Step& s, unsigned station, const std::vector<std::uint16_t>& words,
                const std::vector<std::uint8_t>& bits);
std::string ResultText(const Step& s, unsigned station, const std::vector<std::uint16_t>& words,
                       const std::vector<std::uint8_t>& bits);

}  // namespace plctool

#endif
