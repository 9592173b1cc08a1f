// The real clocks and the manual test clock.
#include "vorn/base/clock.hpp"

#include <thread>

namespace vorn {

namespace {

// The real clocks: monotonic time from the steady clock, which never goes backwards, and wall time
// from the system clock, which can be adjusted; sleeps block the calling thread.
class SystemClock final : public Clock {
 public:
  MonotonicTime monotonic() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

// The attempt always runs at least once, even with a zero timeout. The deadline is checked only
// after a failed attempt, so the whole call can run past the timeout by up to one interval plus
// one attempt.
bool Clock::retry_until(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                        const std::function<bool()>& attempt) const {
  const MonotonicTime deadline = monotonic() + timeout;
  for (;;) {
    if (attempt()) return true;
    if (monotonic() >= deadline) return false;
    sleep_for(interval);
  }
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// Both clocks start at fixed non-zero points, and neither moves until advance or set_wall is
// called.
ManualClock::ManualClock() : mono_(std::chrono::hours(1)), wall_(std::chrono::seconds(1'700'000'000)) {}

MonotonicTime ManualClock::monotonic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

WallTime ManualClock::wall() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

void ManualClock::set_wall_unix_secs(int64_t secs) { set_wall(WallTime(std::chrono::seconds(secs))); }

// Moves both clocks by the same amount under one lock, so readers never see one moved without the
// other; the cast to the wall duration truncates towards zero.
void ManualClock::advance(std::chrono::nanoseconds d) const {
  std::lock_guard<std::mutex> lock(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

uint64_t unix_ms(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // duration_cast rounds towards zero; a time just before the epoch is still "before".
  if (t.time_since_epoch().count() < 0) return 0;
  return static_cast<uint64_t>(ms);
}

// Any time before the epoch reads as 0 rather than as a huge unsigned value.
uint64_t unix_secs(WallTime t) {
  if (t.time_since_epoch().count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace vorn
