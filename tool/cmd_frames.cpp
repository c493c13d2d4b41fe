// frames: the frames and the plan the driver builds for a command, without
// any I/O.
#include <cstdio>

#include "commands.h"
#include "host/modbus.h"
#include "report.h"

namespace plctool {

namespace {

// The driver wraps the address, as it is made to; the tool would refuse to
// send it.
std::string WrapWarning(const Step& s) {
    // The text begins with s.wraps, so both callers test that it is not empty before they ask for
    // the warning.
    return s.wraps + "; the driver wraps the address into another area (read, write and the rest refuse it)";
}

// Starts from the step's own JSON and adds the plan to it. "ok" can be set to true outright
// because RunFrames gets here only after BuildPlan has succeeded.
Json PlanJson(const Step& s, const Plan& p, unsigned station) {
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    Json j = StepJson(s, station);
    j["ok"] = true;
    j["count"] = s.count;
    j["framenum"] = p.frames.size();
    Json frames = Json::array();
    for (std::size_t i = 0; i < p.frames.size(); ++i) {
        const PlanFrame& f = p.frames[i];
        Json fj;
        fj["frame"] = i + 1;
        fj["sendoff"] = f.sendoff;
        fj["sendlen"] = f.sendlen;
        fj["recvlen"] = f.recvlen;
        fj["dataoff"] = f.dataoff;
        fj["datalen"] = f.datalen;
        // Fields that mean nothing for the operation are null rather than left out, so the frame
        // objects all have the same keys: frameaddr has a value for read and blockread, framewords
        // for blockread alone.
        fj["frameaddr"] = reading ? Json(f.frameaddr) : Json(nullptr);
        fj["framewords"] = s.op == Operation::blockread ? Json(f.framewords) : Json(nullptr);
        fj["hex"] = Hex(f.bytes);
        frames.push_back(fj);
    }
    j["frames"] = frames;
    if (!s.wraps.empty()) j["warning"] = WrapWarning(s);
    return j;
}

// The same plan as PlanJson gives, as a heading and one row a frame. The widths in the row format
// follow the heading's words, so a renamed column needs its width changed too.
std::string PlanText(const Step& s, const Plan& p, unsigned station) {
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    std::string os = s.text + " at station " + std::to_string(station) + ": " + std::to_string(p.frames.size()) +
                     (p.frames.size() == 1 ? " frame\n" : " frames\n");
    os += "frame sendoff sendlen recvlen dataoff datalen frameaddr framewords  bytes\n";
    // A row at its normal widths takes 68 characters. The hex is joined on outside this buffer,
    // since its length grows with the frame.
    char line[128];
    for (std::size_t i = 0; i < p.frames.size(); ++i) {
        const PlanFrame& f = p.frames[i];
        // The strings made by std::to_string live until the whole call ends, so their c_str()
        // pointers hold while snprintf reads them.
        std::snprintf(line, sizeof line, "%5zu %7u %7u %7u %7u %7u %9s %10s  ", i + 1, f.sendoff, f.sendlen, f.recvlen,
                      f.dataoff, f.datalen, reading ? std::to_string(f.frameaddr).c_str() : "-",
                      s.op == Operation::blockread ? std::to_string(f.framewords).c_str() : "-");
        os += line + Hex(f.bytes) + "\n";
    }
    if (!s.wraps.empty()) os += "warning: " + WrapWarning(s) + "\n";
    return os;
}

int RunFrames(ToolContext& ctx) {
    const CommonOptions& o = ctx.options;
    OneStation(o, "frames");
    Driver driver;
    std::string error;
    Json results = Json::array();
    if (!LoadDriver(o, driver, error)) return Conclude(o.json, results, EXIT_FAILED, error);
    const auto station = static_cast<std::uint8_t>(o.station);
    for (const Step& s : ctx.steps) {
        Plan p;
        const plchost::Error built = BuildPlan(driver, s, station, p);
        // The first step that does not build ends the run. As text, the plans before it are
        // already out; as JSON, they go along in results.
        if (!built.ok()) return Conclude(o.json, results, EXIT_FAILED, s.text + ": " + built.text);
        if (o.json) results.push_back(PlanJson(s, p, o.station));
        else Out(PlanText(s, p, o.station));
    }
    return Conclude(o.json, results, EXIT_OK);
}

}  // namespace

// Has to run before AddPollCommands, which looks up this subcommand by name to give it --tags.
void AddFramesCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* frames = app.add_subcommand("frames", "print the frames and the plan of a command, no I/O");
    frames->fallthrough();
    AddTransactCommands(*frames, ctx);
    ctx.OnParsed(frames, [&ctx, frames] {
        if (frames->get_subcommands().empty()) {
            // The lookup gives null instead of throwing, so the command also works when no --tags
            // option was added to it.
            const CLI::Option* tags = frames->get_option_no_throw("--tags");
            if (tags && tags->count()) return;  // frames --tags: see cmd_poll.cpp
            throw UsageError{"frames: give a command, e.g. frames read N100 10, or --tags FILE"};
        }
        ctx.SetAction("frames", RunFrames, true);
    });
}

}  // namespace plctool
