// The host side's one clock: what its timers read (a station's backoff, a
// line's reopening, a request's deadline, the cache's age, the journal's
// window, serve's tag scans, the north's integrity publish and its broker
// reconnects) and the waits their threads do between rounds, and the wall
// time the north's messages and the readings are stamped with. The
// gateway, the poller, serve's line scanner and both norths are handed it.
// The product runs on SteadyClock(); a unit test hands a ManualClock and
// moves it on itself, so that a 300 ms backoff is exactly 300 ms and nobody
// sleeps against it. The session's own timing within an exchange (reply
// timeouts, silences) is the transport's and stays real, and so do the
// MQTT connection's socket waits.
#ifndef PLCRTU_HOST_HEALTH_CLOCK_H
#define PLCRTU_HOST_HEALTH_CLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace plchost {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds, never going back: what every timer reads.
    virtual std::uint64_t Now() const = 0;
    // Milliseconds since the Unix epoch: what a message or a reading is
    // stamped with, never what a timer reads (it may be set back).
    virtual std::int64_t UnixMs() const = 0;
    // Waits on cv, with lock held by the caller, until cv is notified or Now()
    // reaches until. It may return sooner (the caller looks again), never
    // much later.
    virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) = 0;
};

// The steady clock (plchost::NowMicros) and the system's wall clock,
// waiting for real; one for the process, since it holds nothing.
Clock& SteadyClock();
// c, or SteadyClock() when c is null: what a part's options hand over.
inline Clock& ClockOr(Clock* c) { return c ? *c : SteadyClock(); }

// A clock that stands still until Advance moves it. A wait on it ends when
// the clock is moved past its end, or after a short real bound, so that a
// wake that comes between the waiter's look and its wait costs only that.
// Its wall time moves with it, and on its own when set (as an operator or
// NTP sets a machine's clock).
class ManualClock : public Clock {
public:
    // 2026-01-01 00:00:00 UTC: a fixed wall time, so that stamps are exact too.
    static constexpr std::int64_t WALL_START_MS = 1767225600000;
    explicit ManualClock(std::uint64_t start = 1000000, std::int64_t unixms = WALL_START_MS)
        : now_(start), wallus_(unixms * 1000) {}
    std::uint64_t Now() const override { return now_.load(); }
    std::int64_t UnixMs() const override { return wallus_.load() / 1000; }
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t until) override;
    // Moves the clock (and its wall time) on by us and wakes every wait on it.
    void Advance(std::uint64_t us);
    void AdvanceMs(std::uint64_t ms) { Advance(1000 * ms); }
    // Sets the wall time alone by ms (negative: back); timers do not see it.
    void StepWall(std::int64_t ms) { wallus_ += ms * 1000; }
    // Waits begun on it that had to wait, ever: a test sees that a thread
    // has reached its wait (and read the clock for it) before it moves it.
    std::uint64_t Waits() const { return waits_.load(); }

private:
    static constexpr unsigned LOOK_AGAIN_MS = 2;
    std::atomic<std::uint64_t> now_;
    std::atomic<std::int64_t> wallus_;
    std::atomic<std::uint64_t> waits_{0};
    std::mutex mu_;
    std::multiset<std::condition_variable*> waiting_;
};

}  // namespace plchost

#endif
