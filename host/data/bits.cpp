/*
 * Reads an exact number of bits by asking the session for whole groups of 16 and cutting off the
 * surplus. The count and the fit within a bit area are checked before the session is called.
 */
#include "host/data/bits.h"

#include "host/model/areas.h"

namespace plchost {

Error ReadBitCount(Session& session, char area, std::uint8_t station, std::int32_t addr, unsigned count,
                   std::vector<std::uint8_t>& bits) {
    bits.clear();
    const Area a = FindArea(area);
    const std::string first = std::string(1, area) + std::to_string(addr);
    if (count < 1 || count > MAXREADBITS) {
        return Fail(Kind::refused, station,
                    first + ": " + std::to_string(count) + " bits; a bit read takes 1 to " + std::to_string(MAXREADBITS));
    }
    const unsigned groups = BitGroups(count);
    if (a.kind == AreaKind::bit) {
        std::string why;
        // All the groups must fit, not just the bits wanted: 20 bits take (20 + 15) / 16 = 2
        // groups, so 32 elements.
        if (!ElementsFit(a, addr, 16ul * groups, why)) {
            return Fail(Kind::refused, station,
                        first + ": " + std::to_string(count) + (count == 1 ? " bit is" : " bits are") + " read in " +
                            std::to_string(groups) + (groups == 1 ? " group" : " groups") + " of 16, and " + why);
        }
    }
    // The session checks the rest (the area's kind, the address) and refuses
    // before sending.
    Error e = session.ReadBits(area, station, addr, static_cast<std::uint16_t>(groups), bits);
    if (!e.ok()) return e;
    // A short reply is an error, and the partial bits are dropped.
    if (bits.size() < count) {
        const std::size_t got = bits.size();
        bits.clear();
        return Fail(Kind::badreply, station, first + ": " + std::to_string(got) + " bits came back for " + std::to_string(count));
    }
    // This can only shrink: of 32 bits read for 20, the last 12 go.
    bits.resize(count);
    return e;
}

}  // namespace plchost
