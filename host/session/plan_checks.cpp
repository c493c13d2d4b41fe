// The driver's plan read back as requests and held against what was asked.
#include <string>

#include "host/modbus.h"
#include "host/session/session.h"
#include "host/session/session_parts.h"

namespace plchost {

using namespace modbus;

namespace session_parts {

// High byte first, as Modbus sends its 16-bit fields: 0x01, 0x2C reads as 300. The caller must
// know that b reaches byte i + 1.
std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t i) {
    return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}

bool Covers(const Plan& plan, const Ask& ask, std::uint8_t station, std::uint8_t fc,
            const std::vector<std::uint16_t>* words, std::string& error) {
    if (PlanCovers(plan, ask.area, station, fc, ask.first, ask.elements, words, error)) return true;
    error = std::string(ask.call) + ": " + error;
    return false;
}

}  // namespace session_parts

using session_parts::Be16;

bool PlanCovers(const Plan& plan, const Area& area, std::uint8_t station, std::uint8_t fc, std::int32_t first,
                unsigned long elements, const std::vector<std::uint16_t>* words, std::string& error) {
    const std::string head = "the driver's plan ";
    if (plan.frames.empty()) {
        error = head + "holds no frame";
        return false;
    }
    unsigned long next = 0;  // elements covered so far
    for (std::size_t i = 0; i < plan.frames.size(); ++i) {
        const std::vector<std::uint8_t>& b = plan.frames[i].bytes;
        const std::string frame = head + "frame " + std::to_string(i + 1) + " ";
        // The length is tested first: with 8 bytes present, the station, the function and both
        // 16-bit fields read below lie inside the frame.
        if (b.size() < 8 || b[0] != station || b[1] != fc) {
            error = frame + "is not a function " + Hex2(fc) + " request to station " + std::to_string(station);
            return false;
        }
        const unsigned address = Be16(b, 2);
        // A single write has its value in bytes 4 and 5, where the other requests have a quantity,
        // so it counts as one element.
        const unsigned long quantity = fc == FC_WRITE_COIL || fc == FC_WRITE_REGISTER ? 1 : Be16(b, 4);
        // Each frame must begin where the one before ended, so gaps, overlaps and swapped frames
        // fail. With base 0, first 100 and 130 elements, a frame of 125 at address 100 leaves the
        // next one address 225 and at most 5 elements.
        if (address != area.base + static_cast<unsigned long>(first) + next || quantity == 0 ||
            next + quantity > elements) {
            error = frame + "asks for " + std::to_string(quantity) + " elements at address " + Hex4(address) +
                    ", not the elements asked for from " + std::to_string(next);
            return false;
        }
        if (words) {
            // In a multiple write the values start after the quantity and a byte count. The size
            // test keeps the loop inside the frame; words must hold at least elements entries.
            const std::size_t at = fc == FC_WRITE_REGISTER ? 4 : 7;
            bool same = b.size() >= at + 2 * quantity;
            for (unsigned long k = 0; same && k < quantity; ++k) same = Be16(b, at + 2 * k) == (*words)[next + k];
            if (!same) {
                error = frame + "does not carry the words asked for";
                return false;
            }
        }
        next += quantity;
    }
    // Excess was refused in the loop; this catches a plan that stops short.
    if (next != elements) {
        error = head + "covers " + std::to_string(next) + " of the " + std::to_string(elements) + " elements asked for";
        return false;
    }
    return true;
}

}  // namespace plchost
