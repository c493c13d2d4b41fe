#include "host/health/clock.h"

#include <chrono>

#include "host/line/transport.h"

namespace plchost {

namespace {

class Steady : public Clock {
public:
    std::uint64_t Now() const override { return plchost::NowMicros(); }
    std::int64_t UnixMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) override {
        const std::uint64_t now = Now();
        if (until > now) cv.wait_for(lock, std::chrono::microseconds(until - now));
    }
};

}  // namespace

Clock& SteadyClock() {
    static Steady clock;
    return clock;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) {
    if (Now() >= until) return;
    ++waits_;
    std::multiset<std::condition_variable*>::iterator me;
    {
        std::lock_guard<std::mutex> g(mu_);
        me = waiting_.insert(&cv);
    }
    if (Now() < until) cv.wait_for(lock, std::chrono::milliseconds(LOOK_AGAIN_MS));
    std::lock_guard<std::mutex> g(mu_);
    waiting_.erase(me);
}

void ManualClock::Advance(std::uint64_t us) {
    wallus_ += static_cast<std::int64_t>(us);
    now_ += us;
    std::lock_guard<std::mutex> g(mu_);
    for (std::condition_variable* cv : waiting_) cv->notify_all();
}

}  // namespace plchost
