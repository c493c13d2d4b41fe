// What the session's files share: the texts a failed try adds to its error,
// and the checks of a call against the area it names and the plan built for
// it. Private to host/session/.
#ifndef PLCRTU_HOST_SESSION_PARTS_H
#define PLCRTU_HOST_SESSION_PARTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/model/areas.h"
#include "host/session/driver.h"

namespace plchost {
namespace session_parts {

constexpr std::size_t ECHO_LEN = 6;  // a write reply echoes station, fc, address, quantity or value
constexpr const char* ECHO_HINT = " (the request came back instead of a reply: this adapter echoes, use --echo)";
constexpr const char* MBAP_HINT = " (this peer speaks Modbus TCP: did you mean --modbus-tcp?)";

std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t i);

// What a call asks for, checked before the driver builds anything: the
// area's kind, whether it may be written, how many elements, and that they
// all lie in the area. The driver would build something for nearly any
// input (a cut-short write, an address that wraps into another area, a
// function 16 frame of quantity 0 for a bit written to a word area); the
// session refuses instead, saying why.
struct Ask {
    const char* call;  // "ReadWords", for messages
    Area area;
    std::int32_t first;
    unsigned long elements;  // registers or bits
};

// Fills ask from the call; false with the reason when the call is refused.
// count is in units of unit (words, groups of 16 bits), each perunit elements,
// at most most of them.
bool Check(const char* call, char letter, AreaKind kind, bool write, std::int32_t first, std::size_t count,
           unsigned long most, const char* unit, unsigned long perunit, Ask& ask, std::string& error);

// PlanCovers for the call ask describes, its error headed by the call's name.
bool Covers(const Plan& plan, const Ask& ask, std::uint8_t station, std::uint8_t fc,
            const std::vector<std::uint16_t>* words, std::string& error);

}  // namespace session_parts
}  // namespace plchost

#endif
