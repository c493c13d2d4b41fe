// The plan of a tag file as frames --tags shows it: each request with its
// tags and frames, and a warning for tags whose address the driver wraps.
#include "frames_tags.h"

#include "host/data/poller.h"
#include "open_line.h"
#include "report.h"

namespace plctool {

namespace {

// Serves both outputs; the text form puts "warning: " in front, the JSON form lists it as it is.
std::string WrapWarning(const std::string& why) {
    return why + "; the driver wraps the address into another area (read and poll refuse it)";
}

// The driver's frames for each request of the plan; the first request it
// built none for ends it with why.
plchost::Error Frames(Driver& driver, const std::vector<Request>& plan, std::vector<Plan>& plans) {
    // On success plans[k] holds the frames of plan[k], and the caller walks both with one index.
    // After an error it holds only the requests before the failed one.
    plans.clear();
    for (const Request& q : plan) {
        const auto station = static_cast<std::uint8_t>(q.station);
        const auto count = static_cast<std::uint16_t>(q.count);
        Plan p;
        // Only block requests take the driver's block read; bit and word requests share Read,
        // which gets the area's letter.
        const plchost::Error built = q.kind == RequestKind::block
                                         ? driver.BlockRead(q.area.letter, station, q.element, count, p)
                                         : driver.Read(q.area.letter, station, q.element, count, p);
        if (!built.ok()) return built;
        plans.push_back(std::move(p));
    }
    return plchost::Error{};
}

}  // namespace

// Turns the tags into requests and has the driver build all their frames before anything is
// printed, so a request that cannot be built gives its error alone and no partial plan.
int RunFramesTags(const TagText& t, const CommonOptions& o) {
    std::vector<std::string> wrapping;
    // Wrapped addresses are gathered here and shown as warnings beside the plan; they do not end
    // the command.
    const std::vector<Tag> tags = LoadTags(t, o, &wrapping);
    const std::vector<Request> plan = CompileClasses(tags, Compiling(t), 0);
    Driver driver;
    std::string error;
    if (!LoadDriver(o, driver, error)) return Fail(error);
    std::vector<Plan> frames;
    const plchost::Error built = Frames(driver, plan, frames);
    if (!built.ok()) return Fail(built.text);
    if (o.json) {
        Json requests = Json::array();
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const Request& q = plan[k];
            Json j;
            // Counted from 1, as in the text output: k = 0 is request 1.
            j["request"] = k + 1;
            j["station"] = q.station;
            j["command"] = RequestKindName(q.kind);
            j["area"] = std::string(1, q.area.letter);
            // Block requests show as "word" too; "command" tells the two apart.
            j["kind"] = q.kind == RequestKind::bits ? "bit" : "word";
            j["start"] = q.element;
            j["count"] = q.count;
            Json names = Json::array();
            // q.tags holds positions in tags, so that vector must keep the order it was compiled
            // in.
            for (std::size_t i : q.tags) names.push_back(tags[i].name);
            j["tags"] = names;
            Json hex = Json::array();
            for (const PlanFrame& f : frames[k].frames) hex.push_back(Hex(f.bytes));
            j["frames"] = hex;
            requests.push_back(j);
        }
        Json all;
        all["tags"] = tags.size();
        // The key is left out when no address wraps.
        if (!wrapping.empty()) {
            Json warnings = Json::array();
            for (const std::string& w : wrapping) warnings.push_back(WrapWarning(w));
            all["warnings"] = warnings;
        }
        all["requests"] = requests;
        Out(Dump(all) + "\n");
        return Finish(EXIT_OK);
    }
    // The plan, then each request's frames as the driver built them.
    std::string text;
    for (const std::string& w : wrapping) text += "warning: " + WrapWarning(w) + "\n";
    text += PlanText(tags, plan);
    text += "frames:\n";
    // The frame number appears only when a request has several: "request 2 frame 1: ..." against
    // "request 2: ..." for a single one.
    for (std::size_t k = 0; k < plan.size(); ++k)
        for (std::size_t i = 0; i < frames[k].frames.size(); ++i)
            text += "  request " + std::to_string(k + 1) +
                    (frames[k].frames.size() > 1 ? " frame " + std::to_string(i + 1) : std::string()) + ": " +
                    Hex(frames[k].frames[i].bytes) + "\n";
    Out(text);
    return Finish(EXIT_OK);
}

}  // namespace plctool
