#include "replay.h"

#include <algorithm>
#include <cmath>

namespace plcsim {

namespace {

// A replayed answer waits as long as the original did, up to this much.
constexpr double MAX_DELAY_S = 10;

}  // namespace

Replay::Replay(const std::vector<plchost::TraceRecord>& records) {
    double sentAt = 0;
    for (const plchost::TraceRecord& r : records) {
        if (r.sent) {
            // A request that collided never reached the station whole.
            if (r.verdict == plchost::Verdict::collision) continue;
            exchanges_.push_back({r.bytes, {}, 0});
            sentAt = r.time;
            continue;
        }
        if (exchanges_.empty()) continue;  // heard before any request: nothing to answer
        Exchange& e = exchanges_.back();
        if (e.answer.empty()) {
            const double d = std::min(std::max(r.time - sentAt, 0.0), MAX_DELAY_S);
            e.delayms = static_cast<unsigned>(std::lround(d * 1000));
        }
        e.answer.insert(e.answer.end(), r.bytes.begin(), r.bytes.end());
    }
}

bool Replay::Answer(const std::uint8_t* frame, std::size_t n, Reply& reply) {
    const std::size_t count = exchanges_.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = (next_ + i) % count;
        const Exchange& e = exchanges_[k];
        if (e.request.size() != n || !std::equal(e.request.begin(), e.request.end(), frame)) continue;
        next_ = (k + 1) % count;
        reply.bytes = e.answer;
        reply.delayms = e.answer.empty() ? 0 : e.delayms;
        return true;
    }
    return false;
}

void Replay::Attach(Controller& controller) {
    controller.SetResponder([this](const std::uint8_t* frame, std::size_t n, Reply& reply) {
        return Answer(frame, n, reply);
    });
}

}  // namespace plcsim
