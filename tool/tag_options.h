// What the tag commands share (poll --tags, read --tags, frames --tags):
// where the tags come from, and how they compile into requests.
#ifndef PLCRTU_TOOL_TAG_OPTIONS_H
#define PLCRTU_TOOL_TAG_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/data/tags.h"
#include "options.h"

namespace plctool {

// The tag options as typed.
struct TagText {
    std::string tags, maxgap, maxrequest;
    bool csv = false;
};

// Adds --tags, --max-gap and --max-request (and --csv when the command
// prints records) to a command.
void AddTagOptions(CLI::App& command, TagText& t, bool output);
// How the tags compile: --max-gap and --max-request, checked.
CompileOptions Compiling(const TagText& t);
// The tag file's tags, with --station as the station of rows that name
// none. wrapping: for frames --tags, which shows the frames of tags that run
// past the end of their area with a warning, as frames read does.
std::vector<Tag> LoadTags(const TagText& t, const CommonOptions& o, std::vector<std::string>* wrapping = nullptr);

}  // namespace plctool

#endif
