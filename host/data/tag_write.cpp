#include "host/data/tag_write.h"

namespace plchost {

bool WriteTag(Session& session, const Tag& tag, const std::vector<std::uint16_t>& words, std::string& error) {
    const auto station = static_cast<std::uint8_t>(tag.station);
    if (tag.area.kind == AreaKind::bit) {
        if (words.size() != 1) {
            error = "a bit takes one value, not " + std::to_string(words.size());
            return false;
        }
        return session.SetBit(tag.area.letter, station, tag.element, words[0] != 0, error);
    }
    if (words.empty()) {
        error = "no value to write";
        return false;
    }
    return session.WriteWords(tag.area.letter, station, tag.element, words, error);
}

}  // namespace plchost
