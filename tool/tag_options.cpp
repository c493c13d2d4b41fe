// The tag options: their definitions, and the tag file and compile bounds
// they name, checked so that each error names the option or the file's row.
#include "tag_options.h"

#include "host/modbus.h"
#include "parse_values.h"
#include "report.h"

namespace plctool {

// The texts are stored as typed and checked later, by Compiling and LoadTags.
void AddTagOptions(CLI::App& command, TagText& t, bool output) {
    command.add_option("--tags", t.tags, "a tag file (CSV: name,station,element,type,order,scale,offset,unit)")
        ->option_text("FILE");
    command.add_option("--max-gap", t.maxgap, "registers (bit areas: 16-bit groups) read through to merge requests (default 9)")
        ->option_text("N");
    command.add_option("--max-request", t.maxrequest, "registers per request, for every station or by station: 64,2=32")
        ->option_text("N|S=N,...");
    if (output) command.add_flag("--csv", t.csv, "CSV output: a header, then a row per scan");
}

CompileOptions Compiling(const TagText& t) {
    CompileOptions c;
    // An option not given leaves the default of CompileOptions in place. 0 is accepted, and the
    // upper limit is the largest block read.
    if (!t.maxgap.empty()) c.maxgap = OptionNumber("--max-gap", t.maxgap, 0, modbus::MAXBLOCKREAD);
    std::string error;
    // ParseMaxRequest writes its result straight into c, beside the gap set above.
    if (!t.maxrequest.empty() && !ParseMaxRequest(t.maxrequest, c, error)) throw UsageError{"--max-request: " + error};
    return c;
}

std::vector<Tag> LoadTags(const TagText& t, const CommonOptions& o, std::vector<std::string>* wrapping) {
    // A single --station is allowed, since it serves the rows that name none; with several there
    // would be no telling which one such a row means.
    if (o.stations.size() > 1)
        throw UsageError{"--tags " + Shown(t.tags, 200) + ": the stations come from the tag file (its station column)"};
    std::vector<Tag> tags;
    std::string error;
    // The loader's message goes out as it is, with no option name put before it.
    if (!LoadTagFile(t.tags, o.station, tags, error, wrapping)) throw UsageError{error};
    return tags;
}

}  // namespace plctool
