// The one clock: a monotonic and a wall clock behind a small interface, so
// logic that waits or stamps times can be tested on one thread without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vorn {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime monotonic() const = 0;
  virtual WallTime wall() const = 0;
  // Waits; the manual clock only moves forward instead.
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;

  // Tries `attempt` until it returns true, sleeping `interval` between
  // tries: false when it still failed once `timeout` had passed. The first
  // try is made at once; the last is the first one at or after the deadline.
  bool retry_until(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                   const std::function<bool()>& attempt) const;
};

// The process's real clocks.
const Clock& system_clock();

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonotonicTime monotonic() const override;
  WallTime wall() const override;
  void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
  void set_wall(WallTime t);
  void set_wall_unix_secs(int64_t secs);
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable MonotonicTime mono_;
  mutable WallTime wall_;
};

// Whole milliseconds / seconds since the Unix epoch; 0 when the wall clock
// reads before 1970.
uint64_t unix_ms(WallTime t);
uint64_t unix_secs(WallTime t);
inline uint64_t now_unix_ms(const Clock& clock = system_clock()) { return unix_ms(clock.wall()); }
inline uint64_t unix_now_secs(const Clock& clock = system_clock()) { return unix_secs(clock.wall()); }

}  // namespace vorn
