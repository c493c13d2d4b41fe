// Writing a tag's value to the line: its words (as Encode made them from
// the text asked for) to its registers, or its one bit set or cleared.
#ifndef PLCRTU_HOST_TAG_WRITE_H
#define PLCRTU_HOST_TAG_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/data/tags.h"
#include "host/session/session.h"

namespace plchost {

// The session's error, or one of kind refused saying why the words do not
// fit the tag (a bit takes exactly one word, registers at least one;
// nothing reaches the line then). The caller names the tag.
Error WriteTag(Session& session, const Tag& tag, const std::vector<std::uint16_t>& words);

}  // namespace plchost

#endif
