// The gateway's clock: what its timers read (a station's backoff, the line's
// reopening, a request's deadline, the cache's age, the journal's window)
// and the one wait a line's thread does between its rounds. The product
// runs on the steady clock; a unit test hands the gateway a ManualClock and
// moves it on itself, so that a 300 ms backoff is exactly 300 ms and nobody
// sleeps against it. The session's own timing within an exchange (reply
// timeouts, silences) is the transport's and stays real.
#ifndef PLCRTU_GATEWAY_LINE_CLOCK_H
#define PLCRTU_GATEWAY_LINE_CLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace plcgw {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds, never going back.
    virtual std::uint64_t Now() const = 0;
    // Waits on cv, with lock held by the caller, until cv is notified or Now()
    // reaches until. It may return sooner (the caller looks again), never
    // much later.
    virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) = 0;
};

// The steady clock (plchost::NowMicros), waiting for real; one for the
// process, since it holds nothing.
Clock& SteadyClock();

// A clock that stands still until Advance moves it. A wait on it ends when
// the clock is moved past its end, or after a short real bound, so that a
// wake that comes between the waiter's look and its wait costs only that.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::uint64_t start = 1000000) : now_(start) {}
    std::uint64_t Now() const override { return now_.load(); }
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) override;
    // Moves the clock on by us and wakes every wait on it.
    void Advance(std::uint64_t us);

private:
    static constexpr unsigned LOOK_AGAIN_MS = 2;
    std::atomic<std::uint64_t> now_;
    std::mutex mu_;
    std::multiset<std::condition_variable*> waiting_;
};

}  // namespace plcgw

#endif
