// The wall clock the north's timers read (milliseconds since the epoch):
// handed to them, so that the product reads the system's and a unit test
// one it moves by hand, exactly and without sleeping.
#ifndef PLCRTU_NORTH_CLOCK_H
#define PLCRTU_NORTH_CLOCK_H

#include <cstdint>
#include <functional>

namespace plcnorth {

using Clock = std::function<std::int64_t()>;

// The system's wall clock.
std::int64_t SystemUnixMs();
// c when it is set, the system's clock when it is empty.
inline Clock ClockOr(Clock c) { return c ? std::move(c) : Clock(SystemUnixMs); }

// A clock that stands still until moved. Its Clock refers to it: it must
// outlive what it is handed to.
class ManualClock {
  public:
    explicit ManualClock(std::int64_t ms = 0) : now_(ms) {}
    Clock Get() {
        return [this] { return now_; };
    }
    void Advance(std::int64_t ms) { now_ += ms; }
    std::int64_t Now() const { return now_; }

  private:
    std::int64_t now_;
};

}  // namespace plcnorth

#endif
