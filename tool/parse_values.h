// The parsers of what a user types as a number: option values, station
// lists, word values and the file of word values a block-write takes. Each
// either gives the value or says which input was wrong and what it takes.
#ifndef PLCRTU_TOOL_PARSE_VALUES_H
#define PLCRTU_TOOL_PARSE_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plctool {

// Numbers: decimal digits only, lo to hi. False when the text is not one.
bool ParseNumber(const std::string& text, unsigned long long lo, unsigned long long hi, unsigned long long& out);
// The value of an option that takes a number from lo to hi (hi at most
// 0xFFFFFFFF); throws UsageError naming the option and the range.
unsigned OptionNumber(const std::string& name, const std::string& value, unsigned long long lo, unsigned long long hi);

// "1,2,5-9": stations 1 to 247, in the order given, no repeats. Throws
// UsageError naming the list.
std::vector<unsigned> ParseStationList(const std::string& text);

// A word value: 0 to 65535, -32768 to -1 (two's complement) or 0x0000 to 0xFFFF.
bool ParseWord(const std::string& text, std::uint16_t& out);
extern const char* const WORD_HELP;
// Word values from a file: separated by spaces, commas, semicolons, tabs or
// lines, '#' starts a comment, a UTF-8 byte order mark is skipped. Reading
// stops at the first bad value or the first value past most.
std::vector<std::uint16_t> ReadValuesFile(const std::string& path, std::size_t most);

}  // namespace plctool

#endif
