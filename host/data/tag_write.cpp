/*
 * Picks one session call by the tag's area kind, a bit write or a register write, after checking
 * the word count.
 */
#include "host/data/tag_write.h"

namespace plchost {

Error WriteTag(Session& session, const Tag& tag, const std::vector<std::uint16_t>& words) {
    const auto station = static_cast<std::uint8_t>(tag.station);
    if (tag.area.kind == AreaKind::bit) {
        if (words.size() != 1)
            return Fail(Kind::refused, station, "a bit takes one value, not " + std::to_string(words.size()));
        // Every nonzero word sets the bit, 1 and 256 alike; 0 clears it.
        return session.SetBit(tag.area.letter, station, tag.element, words[0] != 0);
    }
    if (words.empty()) return Fail(Kind::refused, station, "no value to write");
    return session.WriteWords(tag.area.letter, station, tag.element, words);
}

}  // namespace plchost
