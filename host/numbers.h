// Numbers and station lists as the host side reads them from command lines,
// tag files and option strings: the whole text or nothing, through
// std::from_chars, so that no locale, sign or trailing junk slips through.
#ifndef PLCRTU_HOST_NUMBERS_H
#define PLCRTU_HOST_NUMBERS_H

#include <string>
#include <string_view>
#include <vector>

namespace plchost {

// Decimal digits only, at most max.
bool ParseDecimal(std::string_view text, unsigned long long max, unsigned long long& out);
// A finite decimal number ("-2", "0.5", "1e3", "+3.14"); no hex floats, no
// infinities or NaN, which are no value to scale by or to write.
bool ParseReal(std::string_view text, double& out);

// "1,2,5-9": stations 1 to 247 in the order given, each once. On error says
// why, naming the list.
bool ParseStationList(std::string_view text, std::vector<unsigned>& out, std::string& error);

}  // namespace plchost

#endif
