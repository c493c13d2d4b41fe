// Running a plan: each frame tried up to the session's tries, and the error
// that says how the last try of the failed frame ended.
#include <string>

#include "host/line/stop.h"
#include "host/session/session.h"
#include "host/session/session_parts.h"

namespace plchost {

using namespace session_parts;

bool Session::Run(const Plan& plan, std::vector<std::uint8_t>& data, std::string& error) {
    std::vector<std::vector<std::uint8_t>> parts;
    data.clear();
    if (!Run(plan, parts, error)) return false;
    for (const auto& p : parts) data.insert(data.end(), p.begin(), p.end());
    return true;
}

bool Session::Run(const Plan& plan, std::vector<std::vector<std::uint8_t>>& data, std::string& error) {
    data.clear();
    last_ = Failure::none;
    excode_ = 0;
    if (plan.frames.empty()) {
        last_ = Failure::other;
        error = "the driver built no frame for this request";
        return false;
    }
    for (unsigned k = 1; k <= plan.frames.size(); ++k) {
        std::vector<std::uint8_t> part;
        if (!RunFrame(plan, k, part, error)) {
            data.clear();
            return false;
        }
        data.push_back(std::move(part));
    }
    return true;
}

bool Session::RunFrame(const Plan& plan, unsigned k, std::vector<std::uint8_t>& part, std::string& error) {
    const PlanFrame& f = plan.frames[k - 1];
    const unsigned tries = options_.tries ? options_.tries : 1;
    ++counters_.frames;
    std::string why;
    TryResult r = TryResult::failed;
    const unsigned long otherbefore = counters_.otherstation;
    for (unsigned t = 1; t <= tries; ++t) {
        if (transport_->Stopped()) {
            r = TryResult::failed;
            why = "stopped";
            break;
        }
        ++counters_.tries;
        r = Try(plan, k, part, why);
        // Modbus TCP tells a late answer by its transaction id: no
        // silence is owed after a failed try.
        if ((r == TryResult::timeout || r == TryResult::badcrc || r == TryResult::badreply) &&
            !transport_->MatchesReplies()) {
            settleus_ = 1000ull * TimeoutMs(f);
            settleUntil_ = NowMicros() + settleus_;
            settleStation_ = f.bytes[0];
        }
        if (r == TryResult::timeout) ++counters_.timeouts;
        if (r == TryResult::badcrc) ++counters_.badcrc;
        if (r == TryResult::badreply) ++counters_.badreply;
        if (r == TryResult::exception) ++counters_.exceptions;
        if (r == TryResult::collision) ++counters_.collisions;
        // An exception is the controller's definite answer, and a broken
        // transport will not mend itself: neither is tried again.
        if (r == TryResult::ok || r == TryResult::exception || r == TryResult::failed) break;
        trace_.Note("try " + std::to_string(t) + " of " + std::to_string(tries) + " failed: " +
                    (r == TryResult::timeout ? "timeout" : why));
    }
    if (r == TryResult::ok) return true;
    const unsigned long others = counters_.otherstation - otherbefore;
    last_ = r == TryResult::timeout ? (others ? Failure::otherstation : Failure::timeout)
            : r == TryResult::badcrc    ? Failure::crc
            : r == TryResult::exception ? Failure::exception
            : r == TryResult::failed    ? (transport_->Stopped() ? Failure::interrupted : Failure::transport)
                                        : Failure::other;
    error = FailureText(plan, k, r, why, tries, others);
    return false;
}

std::string Session::FailureText(const Plan& plan, unsigned k, TryResult r, const std::string& why, unsigned tries,
                                 unsigned long others) const {
    const PlanFrame& f = plan.frames[k - 1];
    const std::string triesText = std::to_string(tries) + (tries == 1 ? " try" : " tries");
    const std::string station = "station " + std::to_string(f.bytes[0]);
    std::string error;
    switch (r) {
    case TryResult::timeout:
        error = "timeout after " + triesText + " waiting for " + std::to_string(f.recvlen) + " bytes from " + station;
        if (!why.empty()) error += " (" + why + ")";
        if (others) error += "; discarded " + std::to_string(others) + " frames of other stations";
        break;
    case TryResult::badcrc:
        error = "reply CRC bad from " + station + " after " + triesText;
        if (why.find(ECHO_HINT) != std::string::npos) error += ECHO_HINT;
        if (why.find(MBAP_HINT) != std::string::npos) error += MBAP_HINT;
        break;
    case TryResult::badreply:
    case TryResult::collision:
        error = why + " after " + triesText;
        break;
    default:
        error = why;
        break;
    }
    if (plan.frames.size() > 1)
        error += " (frame " + std::to_string(k) + " of " + std::to_string(plan.frames.size()) + ")";
    return error;
}

}  // namespace plchost
