// frames --tags FILE: the plan the tags compile into, with the frames the
// driver builds for each request, without any I/O.
#ifndef PLCRTU_TOOL_FRAMES_TAGS_H
#define PLCRTU_TOOL_FRAMES_TAGS_H

#include "options.h"
#include "tag_options.h"

namespace plctool {

// Prints the plan and its frames, as text or JSON; the exit code.
int RunFramesTags(const TagText& t, const CommonOptions& o);

}  // namespace plctool

#endif
