// Running a plan: each frame tried up to the session's tries, and the error
// that says how the last try of the failed frame ended.
#include <string>

#include "host/line/stop.h"
#include "host/session/session.h"
#include "host/session/session_parts.h"

namespace plchost {

using namespace session_parts;

// The frames' data is joined only after the whole plan has run. A failed run leaves parts empty,
// and so data too.
Error Session::Run(const Plan& plan, std::vector<std::uint8_t>& data) {
    std::vector<std::vector<std::uint8_t>> parts;
    data.clear();
    Error e = Run(plan, parts);
    for (const auto& p : parts) data.insert(data.end(), p.begin(), p.end());
    return e;
}

Error Session::Run(const Plan& plan, std::vector<std::vector<std::uint8_t>>& data) {
    data.clear();
    // Without this an empty plan would skip the loop and come back as a success.
    if (plan.frames.empty()) return Fail(Kind::refused, plan.station, "the driver built no frame for this request");
    for (unsigned k = 1; k <= plan.frames.size(); ++k) {
        std::vector<std::uint8_t> part;
        Error e = RunFrame(plan, k, part);
        if (!e.ok()) {
            // Data of the frames already done is dropped, but what they did stays done: when frame
            // 2 of a write fails, frame 1 has already been accepted by the station.
            data.clear();
            return e;
        }
        data.push_back(std::move(part));
    }
    return Error{};
}

Error Session::RunFrame(const Plan& plan, unsigned k, std::vector<std::uint8_t>& part) {
    const PlanFrame& f = plan.frames[k - 1];
    // SetTries stores its number unchecked, so 0 is taken as 1 here and a frame gets at least one
    // try.
    const unsigned tries = options_.tries ? options_.tries : 1;
    ++counters_.frames;
    Error e = Fail(Kind::stopped, f.bytes[0], "stopped");
    // The counter runs on across frames; the difference from this value is what was discarded
    // during this frame's tries alone.
    const unsigned long otherbefore = counters_.otherstation;
    for (unsigned t = 1; t <= tries; ++t) {
        // Asked before each try, so a stop between tries sends nothing more. It replaces the error
        // of the try before, and the caller sees a stop rather than, say, a timeout.
        if (transport_->Stopped()) {
            e = Fail(Kind::stopped, f.bytes[0], "stopped");
            break;
        }
        ++counters_.tries;
        e = Try(plan, k, part);
        // An exception is the controller's definite answer, a broken
        // transport will not mend itself, and a stop is meant: none is tried
        // again.
        if (e.ok() || e.kind == Kind::exception || e.kind == Kind::io || e.kind == Kind::stopped) break;
        // A timeout is named by its kind because its text is empty when no byte came in.
        trace_.Note("try " + std::to_string(t) + " of " + std::to_string(tries) + " failed: " +
                    (e.kind == Kind::timeout ? "timeout" : e.text));
    }
    if (e.ok()) return e;
    // Only the text is rewritten; kind and station remain those of the last try.
    e.text = FailureText(plan, k, e, tries, counters_.otherstation - otherbefore);
    return e;
}

std::string Session::FailureText(const Plan& plan, unsigned k, const Error& last, unsigned tries,
                                 unsigned long others) const {
    const PlanFrame& f = plan.frames[k - 1];
    const std::string triesText = std::to_string(tries) + (tries == 1 ? " try" : " tries");
    const std::string station = "station " + std::to_string(f.bytes[0]);
    const std::string& why = last.text;
    std::string error;
    // Timeouts, bad CRCs and bad replies get here only once all tries are used up, so the
    // configured number is also the number made. Exceptions, line failures and stops end the loop
    // early, and the default case gives no number for them.
    switch (last.kind) {
    case Kind::timeout:
        error = "timeout after " + triesText + " waiting for " + std::to_string(f.recvlen) + " bytes from " + station;
        if (!why.empty()) error += " (" + why + ")";
        if (others) error += "; discarded " + std::to_string(others) + " frames of other stations";
        break;
    case Kind::crc:
        error = "reply CRC bad from " + station + " after " + triesText;
        // The text from Judge is replaced here, so its hints are looked for and carried over.
        if (why.find(ECHO_HINT) != std::string::npos) error += ECHO_HINT;
        if (why.find(MBAP_HINT) != std::string::npos) error += MBAP_HINT;
        break;
    case Kind::badreply:
        error = why + " after " + triesText;
        break;
    default:
        error = why;
        break;
    }
    // The frame number is added only when there are several, as in "(frame 2 of 3)".
    if (plan.frames.size() > 1)
        error += " (frame " + std::to_string(k) + " of " + std::to_string(plan.frames.size()) + ")";
    return error;
}

}  // namespace plchost
